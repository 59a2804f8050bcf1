// The foundation's cores in a firmware image and the processor each is built for: the PEI core
// runs the PEIMs, the DXE core what comes after them, so the two tell which processor a machine
// must offer to boot the image (an IA-32 PEI phase under an x64 DXE phase needs a 64-bit one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/Ffs.h"

namespace image {

struct FoundCore {
  const char* phase;  // "PEI" or "DXE"
  uint16_t machine;   // the PE/COFF machine number of its image
  std::string where;  // its volume's containers (as PeiVolume::where), then the file
};

// Finds the PEI core (file type 0x04), then the DXE core (0x05): each the first file of its type
// in the first volume holding one, walking as FindPeiVolume does (volumes in image order, depth
// first through volume-image, LZMA, CRC32 and uncompressed sections, bounded as in Insert.h). A
// core found nowhere is left out. Throws FormatError naming the container for a malformed one
// on the way or in a core's volume, and naming the core for one without a PE32 or TE image or
// with broken headers.
std::vector<FoundCore> FindCores(const std::vector<uint8_t>& image);

// The machine of the first PE32 or TE image among file's sections (file lies in volume), or
// nullopt when it has none. Throws FormatError for broken sections or image headers.
std::optional<uint16_t> FileImageMachine(const std::vector<uint8_t>& volume, const FfsFile& file);

}  // namespace image
