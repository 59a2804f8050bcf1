// Fuzzing of the insertion path: the input is a firmware image, into whose PEI volume the
// module is inserted, every container on the way decoded, rewritten and encoded anew (damage
// elsewhere accepted when the input's length is odd). A refusal must be the library's own
// error, whose message names the fault; an insertion that succeeds must read back: the new image
// as long as the input, the module's file in its PEI volume with its TE rebased to run where it
// lies. Anything else, a crash or undefined behaviour is a finding.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "ModuleImage.h"
#include "image/Insert.h"
#include "image/Volume.h"

namespace {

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
  const std::vector<uint8_t> bytes(data, data + size);
  image::InsertResult result;
  try {
    result = image::InsertPeims(bytes, {{"module", te, file}}, {size % 2 == 1});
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
