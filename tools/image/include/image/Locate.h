// Finding the module's TE image, and the flash address of its TE header, in what the
// emulator is given to boot: a firmware volume, one FFS file, or a bare TE image.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "image/Te.h"

namespace image {

enum class ModuleContainer { kVolume, kFfsFile, kTe };

struct LocatedModule {
  TeImage te;          // the TE bytes as they lie in flash
  uint32_t teAddress;  // flash address of the TE header
  ModuleContainer container;
};

// Recognises bytes by their first records and returns the module inside:
// - a firmware volume ("_FVH" at 0x28): baseAddress is the address of its first byte, by
//   default the one that makes it end at 4 GiB; ParseVolume checks the header and every file,
//   then the file named kModuleFileGuid gives its TE section;
// - a bare TE image ("VZ" at 0): baseAddress is the TE header's address, by default the one
//   it is linked to run at (TeImage::LinkedAddress);
// - anything else is read as one FFS file (of any name) filling bytes, checksums checked;
//   baseAddress, the address of its first byte, must be given.
// The TE image need not be rebased for teAddress: compare te.RelocationDelta(teAddress) with 0.
// Throws FormatError naming the fault (and the file, inside a volume).
LocatedModule LocateModule(const std::vector<uint8_t>& bytes,
                           std::optional<uint32_t> baseAddress = std::nullopt);

}  // namespace image
