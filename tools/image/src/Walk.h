// Walking the containers of a firmware image down to the firmware volume sought (top-level
// volumes, then the files' volume-image sections and the encapsulating ones it reads: LZMA,
// CRC32 and not compressed; as deep as they nest), rewriting them on the way out when the
// volume changed. Checking every container (CheckImage, in Insert.h) lives beside it.
// Private to the image library: Insert and Locate are its users.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/Insert.h"
#include "image/Volume.h"

namespace image::detail {

// Where a volume lies: its containers from the image down (as PeiVolume::where), and the
// offset of its first byte in the image when it lies there as it is, not in decoded data.
struct VolumePlace {
  std::string where;
  std::optional<uint64_t> imageOffset;
};

struct Walk {
  // Whether fv, read from the volume at place, is the volume sought.
  std::function<bool(const FirmwareVolume& fv, const VolumePlace& place)> wanted;
  // What to do with it once found; it may change the bytes but not their size.
  std::function<void(std::vector<uint8_t>& volume, const VolumePlace& place)> visit;
  bool changes = false;  // whether visit changes the volume, so that its containers are rewritten
  std::vector<Recompression> recompressed;  // innermost first
  uint64_t decoded = 0;                     // bytes decoded so far, against kMaxDecodedBytes
  // Sections met whose data is not decoded here (EFI-standard compression, another GUID-defined
  // encoding), one line each naming where it lies: the volume sought may be inside one.
  std::vector<std::string> unchecked;
  // Top volumes of another file system than FFS v2, one line each: not looked into.
  std::vector<std::string> skipped;
};

// Walks the volumes of image in order (a region that is not one is stepped over 8 bytes at a
// time; volumes of other file systems, such as a variable store, are skipped) and depth first
// into them, until walk.wanted holds; checks that volume's files as CheckImage does, visits it
// and, when walk.changes, rewrites every container on the way back out. Returns false when no
// volume is wanted. Throws FormatError naming the container for a malformed one on the way or
// damage in the volume sought, and when a bound of Insert.h is hit.
bool WalkImage(std::vector<uint8_t>& image, Walk& walk);

// What a walk that found nothing could not look into, for its message: "" when nothing, else
// "; it may lie in what could not be looked into: " and walk.unchecked and walk.skipped.
std::string UncheckedNote(const Walk& walk);

// What holds a top volume of file system guid at image offset at, which the walks do not look
// into: "volume at image offset 0x0: file system GUID, FFS v3, which is not supported: only
// FFS v2 volumes are read", or for another file system "..., not read (not FFS v2)".
std::string SkippedVolumeNote(uint64_t at, const Guid& fileSystem);

}  // namespace image::detail
