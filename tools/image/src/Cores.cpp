// The PEI and DXE cores of a firmware image and the machines their images are built for.
#include "image/Cores.h"

#include <algorithm>

#include "Bytes.h"
#include "Walk.h"
#include "image/Pe.h"
#include "image/Te.h"
#include "image/Volume.h"

namespace image {

namespace {

struct CoreKind {
  uint8_t fileType;
  const char* phase;
};
constexpr CoreKind kCoreKinds[] = {{kFfsTypePeiCore, "PEI"}, {kFfsTypeDxeCore, "DXE"}};

}  // namespace

std::optional<uint16_t> FileImageMachine(const std::vector<uint8_t>& volume, const FfsFile& file) {
  for (const FfsSection& s : ParseFfsSections(volume, file)) {
    if (s.Type != kSectionPe32 && s.Type != kSectionTe) continue;
    const uint64_t at = file.Offset + s.DataOffset();
    return s.Type == kSectionPe32 ? PeMachine(volume, at, s.DataSize())
                                  : detail::ReadAt<TeHeader>(volume, at, "TE header").Machine;
  }
  return std::nullopt;
}

std::vector<FoundCore> FindCores(const std::vector<uint8_t>& image) {
  std::vector<FoundCore> found;
  for (const CoreKind& kind : kCoreKinds) {
    const auto isCore = [&kind](const FfsFile& file) { return file.Header.Type == kind.fileType; };
    detail::Walk walk;
    walk.wanted = [&isCore](const FirmwareVolume& fv, const detail::VolumePlace&) {
      return std::any_of(fv.Files.begin(), fv.Files.end(), isCore);
    };
    walk.visit = [&](std::vector<uint8_t>& volume, const detail::VolumePlace& place) {
      const FirmwareVolume fv = ParseVolume(volume);
      const FfsFile& file = *std::find_if(fv.Files.begin(), fv.Files.end(), isCore);
      const std::string where = place.where + " > " + DescribeFile(file.Header.Name, file.Offset);
      std::optional<uint16_t> machine;
      try {
        machine = FileImageMachine(volume, file);
      } catch (const FormatError& e) {
        throw FormatError(where + ": the " + kind.phase + " core: " + e.what());
      }
      if (!machine) {
        throw FormatError(where + ": the " + kind.phase + " core holds no PE32 or TE image");
      }
      found.push_back({kind.phase, *machine, where});
    };
    std::vector<uint8_t> copy = image;
    detail::WalkImage(copy, walk);
  }
  return found;
}

}  // namespace image
