// Finding the module's TE image, and the address of its TE header, in what the emulator is
// given to boot: a whole firmware image, a firmware volume, one FFS file, or a bare TE image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/Te.h"

namespace image {

enum class ModuleContainer { kImage, kVolume, kFfsFile, kTe };

struct LocatedModule {
  TeImage te;          // the TE bytes as they lie in flash (or in decoded data)
  uint32_t teAddress;  // address of the TE header where it runs
  ModuleContainer container;
  // What held it: "TE image", "FFS file", "volume", or in a whole image the chain of
  // containers down to its volume, as PeiVolume::where.
  std::string where;
};

// Recognises bytes by their first records and returns the module inside:
// - a firmware volume ("_FVH" at 0x28) as long as bytes: baseAddress is the address of its
//   first byte, by default the one that makes it end at 4 GiB; ParseVolume checks the header
//   and every file, then the file named kModuleFileGuid gives its TE section;
// - a whole firmware image (a volume at 0 shorter than bytes, or, without baseAddress, any
//   input holding a volume): the first volume, in image order and depth first through
//   volume-image and LZMA sections (bounded as in Insert.h), that holds the module's file.
//   In a volume lying in the image as it is, the TE header's address is the image's flash
//   address (baseAddress, by default the one that makes the image end at 4 GiB) plus its
//   offset; in a volume inside compressed data, the address the volume's images agree it runs
//   at (as for the PEI volume, see Insert.h) plus its offset;
// - a bare TE image ("VZ" at 0): baseAddress is the TE header's address, by default the one
//   it is linked to run at (TeImage::LinkedAddress);
// - anything else is read as one FFS file (of any name) filling bytes, checksums checked;
//   baseAddress, the address of its first byte, must be given.
// An empty input, an ELF file and a PE32 image are refused as what they are.
// The TE image need not be rebased for teAddress: compare te.RelocationDelta(teAddress) with 0.
// Throws FormatError naming the fault (and the file, inside a volume).
LocatedModule LocateModule(const std::vector<uint8_t>& bytes,
                           std::optional<uint32_t> baseAddress = std::nullopt);

}  // namespace image
