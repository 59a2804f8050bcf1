// Firmware volumes (FFS v2, erased flash reads all ones): the header and block-map records,
// the writer that lays files out for a flash address, and the checking reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/Ffs.h"
#include "image/Guid.h"

namespace image {

struct __attribute__((packed)) FvHeader {
  uint8_t ZeroVector[16];
  Guid FileSystemGuid;
  uint64_t FvLength;  // the whole volume
  uint32_t Signature;
  uint32_t Attributes;
  uint16_t HeaderLength;  // this header and the block map
  uint16_t Checksum;      // makes the 16-bit sum of the HeaderLength bytes zero
  uint16_t ExtHeaderOffset;
  uint8_t Reserved;
  uint8_t Revision;
};
static_assert(sizeof(FvHeader) == 0x38);
static_assert(offsetof(FvHeader, FileSystemGuid) == 0x10);
static_assert(offsetof(FvHeader, FvLength) == 0x20);
static_assert(offsetof(FvHeader, Signature) == 0x28);
static_assert(offsetof(FvHeader, Attributes) == 0x2C);
static_assert(offsetof(FvHeader, HeaderLength) == 0x30);
static_assert(offsetof(FvHeader, Checksum) == 0x32);
static_assert(offsetof(FvHeader, ExtHeaderOffset) == 0x34);
static_assert(offsetof(FvHeader, Revision) == 0x37);

// One run of equal blocks; the map ends with {0, 0}.
struct __attribute__((packed)) FvBlockMapEntry {
  uint32_t NumBlocks;
  uint32_t Length;
};
static_assert(sizeof(FvBlockMapEntry) == 8);
static_assert(offsetof(FvBlockMapEntry, Length) == 4);

// The extended header at FvHeader::ExtHeaderOffset: the volume's own name, then the size of
// this header and the entries that follow it.
struct __attribute__((packed)) FvExtHeader {
  Guid FvName;
  uint32_t ExtHeaderSize;
};
static_assert(sizeof(FvExtHeader) == 20);
static_assert(offsetof(FvExtHeader, ExtHeaderSize) == 16);

// "_FVH"
constexpr uint32_t kFvSignature = 0x4856465F;
constexpr uint8_t kFvRevision = 2;
// 8C8CE578-8A3D-4F1C-9935-896185C32DD3: the volume holds FFS v2 files.
constexpr Guid kFfs2FileSystemGuid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A: FFS v3 files (large files with extended sizes), which
// nothing here reads.
constexpr Guid kFfs3FileSystemGuid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// Volume attributes (the PI standard's firmware volume attributes, volume 3; bits 20:16 and the
// weak-alignment bit 31 are what the alignment checks read).
constexpr uint32_t kFvReadDisabledCap = 0x00000001;
constexpr uint32_t kFvReadEnabledCap = 0x00000002;
constexpr uint32_t kFvReadStatus = 0x00000004;
constexpr uint32_t kFvWriteDisabledCap = 0x00000008;
constexpr uint32_t kFvWriteEnabledCap = 0x00000010;
constexpr uint32_t kFvWriteStatus = 0x00000020;
constexpr uint32_t kFvLockCap = 0x00000040;
constexpr uint32_t kFvLockStatus = 0x00000080;
constexpr uint32_t kFvStickyWrite = 0x00000200;
constexpr uint32_t kFvMemoryMapped = 0x00000400;
constexpr uint32_t kFvErasePolarity = 0x00000800;  // erased flash reads all ones
constexpr uint32_t kFvReadLockCap = 0x00001000;
constexpr uint32_t kFvReadLockStatus = 0x00002000;
constexpr uint32_t kFvWriteLockCap = 0x00004000;
constexpr uint32_t kFvWriteLockStatus = 0x00008000;
constexpr uint32_t kFvAlignmentShift = 16;  // bits 20:16: the volume's alignment is 2^n bytes
constexpr uint32_t kFvAlignmentMask = 0x001F0000;
constexpr uint32_t kFvWeakAlignment = 0x80000000;  // the volume's alignment is not kept
// What BuildVolume declares besides the alignment: readable, writable and lockable flash,
// memory mapped, erased state all ones.
constexpr uint32_t kFvWrittenAttributes =
    kFvReadDisabledCap | kFvReadEnabledCap | kFvReadStatus | kFvWriteDisabledCap |
    kFvWriteEnabledCap | kFvWriteStatus | kFvLockCap | kFvLockStatus | kFvStickyWrite |
    kFvMemoryMapped | kFvErasePolarity | kFvReadLockCap | kFvReadLockStatus | kFvWriteLockCap |
    kFvWriteLockStatus;

constexpr uint8_t kErasedByte = 0xFF;
constexpr uint32_t kDefaultBlockSize = 0x1000;
// Largest volume BuildVolume writes: the 16 MiB window below 4 GiB (0xFF000000-0xFFFFFFFF) in
// which IA-32 chipsets map their boot flash.
constexpr uint32_t kMaxVolumeSize = 16u << 20;

// A file to put in a volume; label names it in messages (its path, say).
struct VolumeInput {
  std::string label;
  std::vector<uint8_t> bytes;  // exactly one FFS file
};

struct VolumeOptions {
  uint32_t base = 0;  // flash address of the volume's first byte
  uint32_t size = 0;
  uint32_t blockSize = kDefaultBlockSize;
};

// Returns a volume of options.size bytes for flash address options.base holding the files in
// order, each on an 8-byte boundary with its data at its declared alignment (a pad file fills
// a gap where one is needed), free space erased. Every TE section inside is rebased so that it
// runs unrelocated where its TE header lies in flash, and its file's checksums renewed. The
// volume's alignment is the largest file data alignment, and base must be a multiple of it.
// Throws FormatError for malformed or duplicate files, bad numbers (a size above
// kMaxVolumeSize among them), misalignment or no room.
std::vector<uint8_t> BuildVolume(const std::vector<VolumeInput>& inputs,
                                 const VolumeOptions& options);

// Files that do not fit the space they are placed in.
class NoRoomError : public FormatError {
 public:
  using FormatError::FormatError;
};

// Places the files in the erased space of volume from offset cursor up to limit (by default
// the volume's end), as BuildVolume does, for a volume whose first byte lies at flash address
// base: each on an 8-byte boundary with its data at its alignment (a pad file in a gap), every
// TE section rebased for where it lies. Returns the 8-byte boundary after the last file. Throws
// NoRoomError when they do not fit, FormatError otherwise as BuildVolume does.
uint64_t PlaceFiles(std::vector<uint8_t>& volume, uint64_t cursor,
                    const std::vector<VolumeInput>& inputs, uint32_t base,
                    std::optional<uint64_t> limit = std::nullopt);

// The alignment a volume's attributes declare, beyond which no file in it is kept aligned; none
// with kFvWeakAlignment.
std::optional<uint32_t> DeclaredAlignment(uint32_t attributes);

struct FirmwareVolume {
  FvHeader Header;
  std::vector<FvBlockMapEntry> BlockMap;  // without the {0, 0} end
  std::optional<Guid> Name;               // from the extended header, when there is one
  std::vector<FfsFile> Files;             // the valid ones; offsets from the volume's first byte
  std::vector<FfsFile> Skipped;           // those marked for update and deleted, in order
  uint64_t FreeOffset;                    // where the erased space after the last file starts
};

// "FFS v2", "FFS v3", "a variable store" or "an unknown file system", for messages.
const char* FileSystemName(const Guid& fileSystem);

// Reads and checks a volume that fills bytes: signature, revision, file system, erase
// polarity, header length and checksum, block map, the extended header when there is one
// (inside the volume's data and before its free space, not erased, of a size that fits), and
// every file (see ParseFfsFile) with its data at its declared alignment, up to free space that
// must be erased to the end; no two valid files but pad files of one name.
// Throws FormatError naming the fault and, for a file, which one.
FirmwareVolume ParseVolume(const std::vector<uint8_t>& bytes);

// Places the files as PlaceFiles does in the space of pad, a pad file of fv (volume as read),
// the rest of that space a pad file again (none when nothing is left; never less than a file
// header). Returns false, volume unchanged, when pad is no pad file, holds the extended header
// or has no room for them.
bool PlaceFilesInPad(std::vector<uint8_t>& volume, const FirmwareVolume& fv, const FfsFile& pad,
                     const std::vector<VolumeInput>& inputs, uint32_t base);

// Takes file out of fv (volume as read) as the PI standard lets a volume change: the last file
// becomes free space, with the pad files right before it; any other a pad file of its size.
void RemoveFileFromVolume(std::vector<uint8_t>& volume, const FirmwareVolume& fv,
                          const FfsFile& file);

// Replaces file old of fv (volume as read) by input's file, placed as PlaceFiles does: old taken
// out (RemoveFileFromVolume), then the new file in the space old left when it fits there (the
// rest a pad file), else as PlaceFilesInVolume places it. Throws NoRoomError when it fits
// nowhere, FormatError as PlaceFiles does.
void ReplaceFileInVolume(std::vector<uint8_t>& volume, const FirmwareVolume& fv, const FfsFile& old,
                         const VolumeInput& input, uint32_t base);

// Places the files as PlaceFiles does in the free space after fv's last file or, where they do
// not fit there, in the space of fv's first pad file that holds them all (and not the extended
// header), the rest of that space
// a pad file again (none when nothing is left; never less than a file header). fv is volume as
// read. Throws NoRoomError naming both when neither holds them.
void PlaceFilesInVolume(std::vector<uint8_t>& volume, const FirmwareVolume& fv,
                        const std::vector<VolumeInput>& inputs, uint32_t base);

}  // namespace image
