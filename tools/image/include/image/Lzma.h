// LZMA data in the older "alone" form, as GUID-defined sections of firmware volumes carry it:
// the 13-byte header below, then the compressed stream. Wraps liblzma, which also gives the
// CRC-32 that other GUID-defined sections carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace image {

struct __attribute__((packed)) LzmaAloneHeader {
  uint8_t Properties;  // (pb * 5 + lp) * 9 + lc
  uint32_t DictionarySize;
  uint64_t UncompressedSize;  // all ones: unknown, which firmware decoders do not accept
};
static_assert(sizeof(LzmaAloneHeader) == 13);
static_assert(offsetof(LzmaAloneHeader, DictionarySize) == 1);
static_assert(offsetof(LzmaAloneHeader, UncompressedSize) == 5);

// Largest uncompressed size decoded, against data that would expand without bound.
constexpr uint64_t kLzmaMaxUncompressedSize = 64ull << 20;

// Reads the header; throws FormatError when data is shorter than it.
LzmaAloneHeader ReadLzmaHeader(const std::vector<uint8_t>& data);

// Decodes data, which must hold exactly the stream its header describes: a known uncompressed
// size up to kLzmaMaxUncompressedSize, no bytes after the stream's end. Throws FormatError
// naming the fault.
std::vector<uint8_t> LzmaDecompress(const std::vector<uint8_t>& data);

// Encodes data with the given properties byte and dictionary size (those of the data being
// replaced, whose decoder was sized for them), the header holding the real uncompressed size.
// Throws FormatError for properties or a dictionary size liblzma cannot encode with.
std::vector<uint8_t> LzmaCompress(const std::vector<uint8_t>& data, uint8_t properties,
                                  uint32_t dictionarySize);

// The CRC-32 (polynomial 0x04C11DB7, reflected, as zlib's) of data.
uint32_t Crc32(const std::vector<uint8_t>& data);

}  // namespace image
