// Fuzzing of the insertion path: the input is a firmware image, into whose PEI volume the
// module is inserted, every container on the way decoded, rewritten and encoded anew. An input
// of even length first has the checksums of its top-level volumes and their files renewed, so
// that a change inside compressed data gets past them to the decoder and the walk; one of odd
// length is taken as it is, damage off the insertion's way accepted. A refusal must be the
// library's own error, whose message names the fault; an insertion that succeeds must read
// back: the new image as long as the input, the module's file in its PEI volume with its TE
// rebased to run where it lies. Anything else, a crash or undefined behaviour is a finding.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "ModuleImage.h"
#include "image/Address.h"
#include "image/Insert.h"
#include "image/Volume.h"

namespace {

// Renews the header checksum of each top-level volume and the checksums of the files in it,
// as far as their sizes lead; what lies beyond is left to the reader's checks.
void RenewChecksums(std::vector<uint8_t>& image) {
  for (uint64_t at = 0; at + sizeof(image::FvHeader) <= image.size();) {
    image::FvHeader h;
    std::memcpy(&h, image.data() + at, sizeof(h));
    if (h.Signature != image::kFvSignature) {
      at += image::kFfsFileAlignment;
      continue;
    }
    if (h.FvLength > image.size() - at || h.HeaderLength > h.FvLength ||
        h.HeaderLength < sizeof(h) || h.HeaderLength % 2 != 0) {
      return;
    }
    h.Checksum = 0;
    std::memcpy(image.data() + at, &h, sizeof(h));
    uint16_t sum = 0;
    for (uint32_t i = 0; i < h.HeaderLength; i += 2) {
      sum = static_cast<uint16_t>(sum + (image[at + i] | image[at + i + 1] << 8));
    }
    h.Checksum = static_cast<uint16_t>(0 - sum);
    std::memcpy(image.data() + at, &h, sizeof(h));
    for (uint64_t file = image::AlignUp(h.HeaderLength, image::kFfsFileAlignment);
         file + image::kFfsFileHeaderSize <= h.FvLength;) {
      image::FfsFileHeader f;
      std::memcpy(&f, image.data() + at + file, sizeof(f));
      const uint32_t size = image::FfsSize(f.Size);
      if (size < image::kFfsFileHeaderSize || size > h.FvLength - file) break;
      std::vector<uint8_t> bytes(image.begin() + at + file, image.begin() + at + file + size);
      image::SealFfsFile(bytes, 0);
      std::copy(bytes.begin(), bytes.end(), image.begin() + at + file);
      file = image::AlignUp(file + size, image::kFfsFileAlignment);
    }
    at += h.FvLength;
  }
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "insert_fuzz: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const image::TeImage te = image::TeImage::Parse(fuzz::ModuleImage());
  image::PeimFileOptions file;
  file.depex = image::Depex::kTrue;
  std::vector<uint8_t> bytes(data, data + size);
  const bool asItIs = size % 2 == 1;
  if (!asItIs) RenewChecksums(bytes);
  image::InsertResult result;
  try {
    result = image::InsertPeims(bytes, {{"module", te, file}}, {asItIs});
  } catch (const image::FormatError&) {
    return 0;
  }
  if (result.image.size() != bytes.size()) Fail("the new image is not as long as the input");
  if (result.fileOffsets.size() != 1) Fail("not one file inserted");
  const std::vector<uint8_t>& volume = result.volume.bytes;
  for (const image::FfsFile& placed : image::ParseVolume(volume).Files) {
    if (placed.Offset != result.fileOffsets[0]) continue;
    const std::optional<image::FfsSection> section =
        image::FindFfsSection(volume, placed, image::kSectionTe);
    if (!(placed.Header.Name == image::kModuleFileGuid) || !section) {
      Fail("the inserted file is not the module's");
    }
    const uint64_t at = placed.Offset + section->DataOffset();
    const image::TeImage inserted = image::TeImage::Parse(
        std::vector<uint8_t>(volume.begin() + at, volume.begin() + at + section->DataSize()));
    if (inserted.RelocationDelta(static_cast<uint32_t>(result.volume.runAddress + at)) != 0) {
      Fail("the inserted TE image does not run where it lies");
    }
    return 0;
  }
  Fail("the inserted file is not in the PEI volume read back");
}
