// Walking the containers of a firmware image down to the firmware volume sought (top-level
// volumes, then the files' volume-image sections and the encapsulating ones it reads: LZMA,
// CRC32 and not compressed; as deep as they nest), rewriting them on the way out when the
// volume changed. Checking every container (CheckImage, in Insert.h) lives beside it.
// Private to the image library: Insert, Locate, Edit and Tree are its users.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/Insert.h"
#include "image/Lzma.h"
#include "image/Volume.h"

namespace image::detail {

// Where a volume lies: its containers from the image down (as PeiVolume::where), and the
// offset of its first byte in the image when it lies there as it is, not in decoded data.
struct VolumePlace {
  std::string where;
  std::optional<uint64_t> imageOffset;
};

// How deep a container lies: all containers, the LZMA ones among them, and the image offset
// of the container's first byte while it is not inside decoded data.
struct Depth {
  int containers;
  int compressed;
  std::optional<uint64_t> imageOffset;

  Depth Inner(uint64_t offset) const {
    return {containers + 1, compressed,
            imageOffset ? std::optional<uint64_t>(*imageOffset + offset) : std::nullopt};
  }
  Depth Decoded() const { return {containers + 1, compressed + 1, std::nullopt}; }
};

// A bound hit: refused whatever else is accepted.
class BoundError : public FormatError {
 public:
  using FormatError::FormatError;
};

// Throws BoundError when depth is past kMaxNesting or kMaxCompressedNesting.
void CheckDepth(const Depth& depth, const std::string& where);

// How an encapsulating section's data holds its sections, and so how a changed run of them is
// wrapped back.
enum class Wrap { kLzma, kCrc32, kUncompressed };

// An encapsulating section opened: the run of sections it holds, decoded.
struct Opened {
  Wrap wrap;
  std::string where;    // the section, as in PeiVolume::where
  uint32_t dataOffset;  // from the section's first byte to its data
  Depth depth;          // of the run of sections inside
  std::vector<uint8_t> inner;
  LzmaAloneHeader alone{};  // with Wrap::kLzma: the header of the encoded data
  uint64_t encodedSize = 0;
};

// Opens section s of stream (whose first byte depth places) when it encapsulates sections:
// LZMA data decoded (its size charged to decoded against kMaxDecodedBytes), CRC32 data once
// its CRC-32 matches, data not compressed as it is. Returns nullopt for any other section and
// for one whose data is not decoded here (noted in unchecked). Throws FormatError naming the
// section's damage, BoundError for a bound hit.
std::optional<Opened> Open(const std::vector<uint8_t>& stream, const FfsSection& s,
                           const std::string& where, const Depth& depth, uint64_t& decoded,
                           std::vector<std::string>& unchecked);

// bytes[from, from + size), which the caller has checked lie inside.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint64_t from, uint64_t size);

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

// A volume at the top of an image.
struct TopVolume {
  uint64_t at;
  uint64_t length;
  std::string where;  // "volume at image offset 0x0"
  bool ffs2;          // of the FFS v2 file system, which the walks look into
};

// The top volumes, in order, the damage met while seeking them and, one line each, the volumes
// of other file systems that the walks step over (SkippedVolumeNote).
struct TopVolumes {
  std::vector<TopVolume> volumes;
  std::vector<std::string> faults;
  std::vector<std::string> skipped;
};

// Seeks volumes 8 bytes at a time where none starts, and steps over each found whole (those of
// other file systems too, and an FFS v2 volume whose signature is broken, a fault); stops at
// one whose length runs past the image, since where the next one starts is not known then.
TopVolumes FindTopVolumes(const std::vector<uint8_t>& image);

// Walks the volumes of image in order (a region that is not one is stepped over 8 bytes at a
// time; volumes of other file systems, such as a variable store, are skipped) and depth first
// into them, until walk.wanted holds; checks that volume's files as CheckImage does, visits it
// and, when walk.changes, rewrites every container on the way back out. Returns false when no
// volume is wanted. Throws FormatError naming the container for a malformed one on the way or
// damage in the volume sought, and when a bound of Insert.h is hit.
bool WalkImage(std::vector<uint8_t>& image, Walk& walk);

// Checks every container of image (CheckImage) for an edit, named by edit ("the insertion"),
// that rewrites only those on its way: damage is refused as DamageError, or with
// options.acceptDamage appended to warnings; what could not be checked is set in unchecked.
void CheckElsewhere(const std::vector<uint8_t>& image, const InsertOptions& options,
                    const std::string& edit, std::vector<std::string>& warnings,
                    std::vector<std::string>& unchecked);

// What a walk that found nothing could not look into, for its message: "" when nothing, else
// "; it may lie in what could not be looked into: " and walk.unchecked and walk.skipped.
std::string UncheckedNote(const Walk& walk);

// What holds a top volume of file system guid at image offset at, which the walks do not look
// into: "volume at image offset 0x0: file system GUID, FFS v3, which is not supported: only
// FFS v2 volumes are read", or for another file system "..., not read (not FFS v2)".
std::string SkippedVolumeNote(uint64_t at, const Guid& fileSystem);

}  // namespace image::detail
