// Finding one file of a firmware image by its name, taking it out whole or one section's body,
// and removing it from its volume, wherever that volume lies (nested in volume-image, LZMA,
// CRC32 and uncompressed sections too, rewritten outward as the insertion does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/Ffs.h"
#include "image/Guid.h"
#include "image/Insert.h"

namespace image {

struct FoundFile {
  std::string where;            // the volume that holds it, as PeiVolume::where
  std::vector<uint8_t> volume;  // that volume, decoded when inside compressed data
  FfsFile file;                 // as read there (Offset: in the volume)
  std::vector<uint8_t> Bytes() const {
    return {volume.begin() + file.Offset, volume.begin() + file.Offset + file.Size};
  }
};

// The valid file named name in the first volume holding one, in image order and depth first
// (as the insertion's walk reads them: FFS v2 volumes, with their checks). Throws FormatError
// naming the fault for damage on the way or in that volume, a bound hit, or no such file
// (naming what could not be looked into, where it may lie).
FoundFile FindFile(const std::vector<uint8_t>& image, const Guid& name);

// The body of the first section of type in the file named name, looked for depth first inside
// its encapsulating sections too (decoded as the walk decodes them). Throws FormatError as
// FindFile does, or when the file holds no such section (naming the types it holds).
std::vector<uint8_t> ExtractSection(const std::vector<uint8_t>& image, const Guid& name,
                                    uint8_t type);

struct RemoveResult {
  std::vector<uint8_t> image;  // the whole new image, the same size as the input
  std::string where;           // the volume the file was in
  FfsFile removed;             // as it was there
  bool padded;                 // it became a pad file; else free space
  uint64_t freeAfter;          // erased bytes at the volume's end afterwards
  std::vector<Recompression> recompressed;
  std::vector<std::string> warnings;   // damage accepted, as InsertResult::warnings
  std::vector<std::string> unchecked;  // as ImageCheck::unchecked
};

// Returns image with the file named name taken out of its volume (RemoveFileFromVolume: free
// space when it was the last file, else a pad file of its size) and every container on the
// way rewritten outward. Damage elsewhere is refused (DamageError) or, with
// options.acceptDamage, returned as warnings. The result is read back: the file no longer
// found, the volume as written. Throws FormatError as FindFile does.
RemoveResult RemoveFile(const std::vector<uint8_t>& image, const Guid& name,
                        const InsertOptions& options = {});

// The section type text names: a number (0x12, 18) or a name SectionTypeName gives, any case,
// spaces written as hyphens ("TE", "PE32", "user-interface", "PEI-dependency"). Throws
// FormatError naming the names known for another.
uint8_t ParseSectionType(const std::string& text);

}  // namespace image
