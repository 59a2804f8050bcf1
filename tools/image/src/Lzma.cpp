// LZMA alone-form decoding and encoding, and the CRC-32, through liblzma.
#include "image/Lzma.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Bytes.h"

namespace image {

using detail::Hex;

namespace {

// Memory the decoder may use; a dictionary needing more is refused.
constexpr uint64_t kDecoderMemoryLimit = 256ull << 20;
constexpr uint8_t kMaxProperties = 9 * 5 * 5;  // lc < 9, lp < 5, pb < 5
constexpr size_t kChunk = 1 << 16;

std::string LzmaFault(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "the dictionary needs more than " + std::to_string(kDecoderMemoryLimit >> 20) + " MiB";
    case LZMA_FORMAT_ERROR:
      return "not LZMA alone data";
    case LZMA_OPTIONS_ERROR:
      return "unsupported properties";
    case LZMA_DATA_ERROR:
      return "corrupt data";
    case LZMA_BUF_ERROR:
      return "truncated data";
    default:
      return "liblzma error " + std::to_string(static_cast<int>(ret));
  }
}

// Runs strm over input to the end of its stream, appending to out; returns the number of input
// bytes left unread. A decoder given a known size stops there, so out never grows past it.
size_t Run(lzma_stream& strm, const std::vector<uint8_t>& input, std::vector<uint8_t>& out,
           const char* what) {
  strm.next_in = input.data();
  strm.avail_in = input.size();
  uint8_t buffer[kChunk];
  for (;;) {
    strm.next_out = buffer;
    strm.avail_out = sizeof(buffer);
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    out.insert(out.end(), buffer, buffer + (sizeof(buffer) - strm.avail_out));
    if (ret == LZMA_STREAM_END) return strm.avail_in;
    if (ret != LZMA_OK) throw FormatError(std::string(what) + ": " + LzmaFault(ret));
  }
}

// Owns a stream for the lifetime of one coding.
struct Stream {
  lzma_stream strm = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&strm); }
};

}  // namespace

LzmaAloneHeader ReadLzmaHeader(const std::vector<uint8_t>& data) {
  if (data.size() < sizeof(LzmaAloneHeader)) {
    throw FormatError("LZMA data of " + std::to_string(data.size()) +
                      " bytes is shorter than its 13-byte header");
  }
  return detail::ReadAt<LzmaAloneHeader>(data, 0, "LZMA header");
}

// Decodes one alone-form stream (see Lzma.h).
std::vector<uint8_t> LzmaDecompress(const std::vector<uint8_t>& data) {
  const LzmaAloneHeader header = ReadLzmaHeader(data);
  if (header.UncompressedSize == UINT64_MAX) {
    throw FormatError("LZMA header gives no uncompressed size (the firmware's decoder needs one)");
  }
  if (header.UncompressedSize > kLzmaMaxUncompressedSize) {
    throw FormatError("LZMA uncompressed size " + Hex(header.UncompressedSize) + " exceeds " +
                      Hex(kLzmaMaxUncompressedSize) + " bytes");
  }
  Stream s;
  const lzma_ret ret = lzma_alone_decoder(&s.strm, kDecoderMemoryLimit);
  if (ret != LZMA_OK) throw FormatError("LZMA decoder: " + LzmaFault(ret));
  std::vector<uint8_t> out;
  out.reserve(header.UncompressedSize);
  const size_t left = Run(s.strm, data, out, "LZMA data");
  if (left != 0) {
    throw FormatError("LZMA data: " + std::to_string(left) + " bytes after the end of the stream");
  }
  return out;
}

// Encodes with the original properties and dictionary size (see Lzma.h).
std::vector<uint8_t> LzmaCompress(const std::vector<uint8_t>& data, uint8_t properties,
                                  uint32_t dictionarySize) {
  if (properties >= kMaxProperties) {
    throw FormatError("LZMA properties byte " + Hex(properties) + " is invalid");
  }
  lzma_options_lzma options;
  lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT);
  options.lc = properties % 9;
  options.lp = properties / 9 % 5;
  options.pb = properties / 45;
  // A dictionary larger than the data finds nothing more and costs memory (about ten times its
  // size): encode with one as large as the data; the header still gives the original.
  options.dict_size = static_cast<uint32_t>(
      std::min<uint64_t>(dictionarySize, std::max<uint64_t>(data.size(), LZMA_DICT_SIZE_MIN)));
  if (options.lc + options.lp > LZMA_LCLP_MAX || dictionarySize < LZMA_DICT_SIZE_MIN) {
    throw FormatError("LZMA properties " + Hex(properties) + " with dictionary size " +
                      Hex(dictionarySize) + " cannot be encoded (liblzma needs lc + lp <= 4 and " +
                      "a dictionary of at least 4 KiB)");
  }
  Stream s;
  const lzma_ret ret = lzma_alone_encoder(&s.strm, &options);
  if (ret != LZMA_OK) throw FormatError("LZMA encoder: " + LzmaFault(ret));
  std::vector<uint8_t> out;
  Run(s.strm, data, out, "LZMA encoder");
  // liblzma writes the size as unknown and may round the dictionary size up; the firmware's
  // decoder takes its output size from the header, and its scratch space from the original.
  const LzmaAloneHeader header{properties, dictionarySize, data.size()};
  std::memcpy(out.data(), &header, sizeof(header));
  return out;
}

uint32_t Crc32(const std::vector<uint8_t>& data) { return lzma_crc32(data.data(), data.size(), 0); }

}  // namespace image
