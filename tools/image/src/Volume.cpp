// Firmware volumes: laying files out for a flash address, and reading a volume back.
#include "image/Volume.h"

#include <algorithm>
#include <cstring>

#include "Bytes.h"
#include "Wording.h"
#include "image/VariableStore.h"

namespace image {

using detail::Hex;
using detail::Sum16;

namespace {

// Header length with a one-run block map and its {0, 0} end.
constexpr uint32_t kWrittenHeaderLength = sizeof(FvHeader) + 2 * sizeof(FvBlockMapEntry);

// Exact for powers of two up to 2^31: 8 gives 3 and 16 gives 4. It is the inverse of the shift in
// DeclaredAlignment.
uint32_t Log2(uint32_t powerOfTwo) {
  uint32_t n = 0;
  while ((1u << n) < powerOfTwo) ++n;
  return n;
}

void CheckOptions(const VolumeOptions& o) {
  // Comes first because the next check divides by the block size.
  if (o.blockSize == 0) throw FormatError("block size is 0");
  if (o.size == 0 || o.size % o.blockSize != 0) {
    throw FormatError("volume size " + Hex(o.size) +
                      " is not a nonzero multiple of the block size " + Hex(o.blockSize));
  }
  if (o.size > kMaxVolumeSize) {
    throw FormatError("volume size " + Hex(o.size) + " is more than the " +
                      std::to_string(kMaxVolumeSize >> 20) + " MiB a flash part holds here");
  }
  if (o.size < kWrittenHeaderLength) {
    throw FormatError("volume size " + Hex(o.size) + " leaves no room for the " +
                      std::to_string(kWrittenHeaderLength) + "-byte header");
  }
}

// Reads each input as exactly one file with well-formed sections, and rejects a second file of
// a name already taken (pad files excepted: they are anonymous).
std::vector<FfsFile> ParseInputs(const std::vector<VolumeInput>& inputs) {
  std::vector<FfsFile> files;
  for (const VolumeInput& input : inputs) {
    const FfsFile file = Naming(input.label, [&] {
      FfsFile whole = ParseWholeFfsFile(input.bytes);
      // Called for its checks alone, so malformed sections are refused before anything is written
      // to a volume.
      ParseFfsSections(input.bytes, whole);
      return whole;
    });
    // files and inputs run in parallel, so the index of an earlier file also finds its label for
    // the message.
    for (size_t i = 0; i < files.size(); ++i) {
      if (file.Header.Type != kFfsTypePad && files[i].Header.Name == file.Header.Name) {
        throw FormatError(input.label + ": a second file named " + GuidText(file.Header.Name) +
                          " (also in " + inputs[i].label + ")");
      }
    }
    files.push_back(file);
  }
  return files;
}

// Rebases every TE section of the file, already copied into the volume, to where its TE header
// lies in flash, then renews the file's checksums.
void RebaseTeSections(std::vector<uint8_t>& volume, const FfsFile& file, const std::string& label,
                      uint32_t base) {
  for (const FfsSection& section : ParseFfsSections(volume, file)) {
    if (section.Type != kSectionTe) continue;
    // Section offsets count from the file's first byte, so adding the file's offset gives the
    // place in the volume, and adding base gives the flash address.
    const uint64_t at = file.Offset + section.DataOffset();
    // The sum is 64 bits wide and fits in 32 because PlaceFiles has refused any volume that runs
    // past 4 GiB.
    const uint32_t address = static_cast<uint32_t>(base + at);
    try {
      const TeImage te = TeImage::Parse(
          std::vector<uint8_t>(volume.begin() + at, volume.begin() + at + section.DataSize()));
      if (address % kTeHeaderAlignment != 0) {
        throw FormatError("the TE image would lie at " + Hex(address) + ", not on a " +
                          std::to_string(kTeHeaderAlignment) + "-byte boundary");
      }
      const TeImage rebased = te.Rebased(address);
      // Written back over the old image, which relies on the rebased one having the same length.
      std::copy(rebased.Bytes().begin(), rebased.Bytes().end(), volume.begin() + at);
    } catch (const FormatError& e) {
      throw FormatError(label + ": TE section: " + e.what());
    }
  }
  // Has to follow the loop, since rebasing changes bytes that the file's checksums may cover.
  SealFfsFile(volume, file.Offset);
}

// Reads the extended header h points to: inside the volume's data, not erased, its size at
// least its own and inside the volume.
FvExtHeader ReadExtHeader(const std::vector<uint8_t>& bytes, const FvHeader& h) {
  const std::string where = "volume extended header at " + Hex(h.ExtHeaderOffset);
  // Once this passes, the offset is below FvLength, so the subtraction in the size check further
  // down cannot wrap.
  if (h.ExtHeaderOffset < h.HeaderLength || h.ExtHeaderOffset + sizeof(FvExtHeader) > h.FvLength) {
    throw FormatError(where + " lies outside the volume's data");
  }
  const auto first = bytes.begin() + h.ExtHeaderOffset;
  // Tested before the size: erased bytes would read as a size of 0xFFFFFFFF and give a message
  // that hides the real cause, a pointer into unused space.
  if (std::all_of(first, first + sizeof(FvExtHeader), [](uint8_t b) { return b == kErasedByte; })) {
    throw FormatError(where + " points into erased space (its bytes read " + Hex(kErasedByte) +
                      ")");
  }
  const auto ext = detail::ReadAt<FvExtHeader>(bytes, h.ExtHeaderOffset, "extended header");
  if (ext.ExtHeaderSize < sizeof(FvExtHeader) ||
      ext.ExtHeaderSize > h.FvLength - h.ExtHeaderOffset) {
    throw FormatError(where + ": size " + Hex(ext.ExtHeaderSize) + " is not between its own " +
                      std::to_string(sizeof(FvExtHeader)) + " bytes and the " +
                      Hex(h.FvLength - h.ExtHeaderOffset) + " left in the volume");
  }
  return ext;
}

// Refuses a second valid file of a name in one volume (pad files excepted): names are unique
// in a volume, and which of two a reader finds is its own choice.
void CheckNameUnique(const std::vector<FfsFile>& files, const FfsFile& file) {
  if (file.Header.Type == kFfsTypePad) return;
  for (const FfsFile& earlier : files) {
    if (earlier.Header.Type != kFfsTypePad && earlier.Header.Name == file.Header.Name) {
      throw FormatError(DescribeFile(file.Header.Name, file.Offset) +
                        ": a second file of that name in the volume (the first at offset " +
                        Hex(earlier.Offset) + "); the names of a volume's files are unique");
    }
  }
}

// Writes a pad file of size bytes (at least its header) at offset, its data erased.
void WritePadFile(std::vector<uint8_t>& volume, uint64_t offset, uint64_t size) {
  const std::vector<uint8_t> pad = BuildFfsFile(
      kPadFileGuid, kFfsTypePad, kFfsFileAlignment,
      std::vector<uint8_t>(static_cast<size_t>(size - kFfsFileHeaderSize), kErasedByte));
  std::copy(pad.begin(), pad.end(), volume.begin() + offset);
}

}  // namespace

const char* FileSystemName(const Guid& fileSystem) {
  if (fileSystem == kFfs2FileSystemGuid) return "FFS v2";
  if (fileSystem == kFfs3FileSystemGuid) return "FFS v3";
  if (fileSystem == kVariableVolumeFileSystemGuid) return "a variable store";
  return "an unknown file system";
}

// Places the files in free space (see Volume.h).
uint64_t PlaceFiles(std::vector<uint8_t>& volume, uint64_t cursor,
                    const std::vector<VolumeInput>& inputs, uint32_t base,
                    std::optional<uint64_t> limit) {
  const uint64_t spaceEnd = limit.value_or(volume.size());
  if (base + uint64_t{volume.size()} > kAddressSpace) {
    throw FormatError("volume at " + Hex(base) + " of " + Hex(volume.size()) +
                      " bytes runs past 4 GiB");
  }
  const std::vector<FfsFile> files = ParseInputs(inputs);
  for (size_t i = 0; i < files.size(); ++i) {
    const uint32_t a = files[i].DataAlignment();
    if (base % a != 0) {
      throw FormatError("volume base " + Hex(base) + " is not a multiple of " + std::to_string(a) +
                        ", the data alignment of " + inputs[i].label);
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const uint32_t a = files[i].DataAlignment();
    uint64_t at = AlignUp(cursor + kFfsFileHeaderSize, a) - kFfsFileHeaderSize;
    if (at != cursor && at - cursor < kFfsFileHeaderSize) at += a;  // room for a pad file header
    const uint64_t end = at + files[i].Size;
    if (end > spaceEnd) {
      const std::string space = limit ? "the space that ends at volume offset " + Hex(spaceEnd)
                                      : "the " + Hex(volume.size()) + "-byte volume";
      throw NoRoomError(inputs[i].label + ": " + std::to_string(files[i].Size) +
                        " bytes at volume offset " + Hex(at) + " do not fit " + space + " (" +
                        std::to_string(end - spaceEnd) + " bytes short)");
    }
    if (at != cursor) WritePadFile(volume, cursor, at - cursor);
    std::copy(inputs[i].bytes.begin(), inputs[i].bytes.end(), volume.begin() + at);
    FfsFile placed = files[i];
    placed.Offset = at;
    RebaseTeSections(volume, placed, inputs[i].label, base);
    cursor = AlignUp(end, kFfsFileAlignment);
  }
  return cursor;
}

// Places the files in the pad file's space, the rest a pad file again (see Volume.h).
bool PlaceFilesInPad(std::vector<uint8_t>& volume, const FirmwareVolume& fv, const FfsFile& pad,
                     const std::vector<VolumeInput>& inputs, uint32_t base) {
  if (pad.Header.Type != kFfsTypePad) return false;
  const uint64_t end =
      std::min<uint64_t>(AlignUp(pad.Offset + pad.Size, kFfsFileAlignment), volume.size());
  const uint16_t ext = fv.Header.ExtHeaderOffset;
  if (ext != 0 && ext >= pad.Offset && ext < end) return false;  // the pad file holds it
  std::vector<uint8_t> trial = volume;
  std::fill(trial.begin() + pad.Offset, trial.begin() + end, kErasedByte);
  uint64_t cursor;
  try {
    cursor = PlaceFiles(trial, pad.Offset, inputs, base, end);
  } catch (const NoRoomError&) {
    return false;
  }
  if (cursor < end && end - cursor < kFfsFileHeaderSize) return false;
  if (cursor < end) WritePadFile(trial, cursor, end - cursor);
  volume = std::move(trial);
  return true;
}

// Places the files after the last one, else in a pad file's space (see Volume.h).
void PlaceFilesInVolume(std::vector<uint8_t>& volume, const FirmwareVolume& fv,
                        const std::vector<VolumeInput>& inputs, uint32_t base) {
  try {
    PlaceFiles(volume, fv.FreeOffset, inputs, base);
  } catch (const NoRoomError& atEnd) {
    for (const FfsFile& pad : fv.Files) {
      if (PlaceFilesInPad(volume, fv, pad, inputs, base)) return;
    }
    throw NoRoomError(std::string(atEnd.what()) + ", nor in the space of a pad file");
  }
}

// Erases the file, or makes a pad file of it (see Volume.h).
void RemoveFileFromVolume(std::vector<uint8_t>& volume, const FirmwareVolume& fv,
                          const FfsFile& file) {
  const uint64_t end = AlignUp(file.Offset + file.Size, kFfsFileAlignment);
  if (end < fv.FreeOffset) {
    WritePadFile(volume, file.Offset, file.Size);
    return;
  }
  // The last file: it and the pad files right before it become free space.
  uint64_t from = file.Offset;
  for (auto f = fv.Files.rbegin(); f != fv.Files.rend(); ++f) {
    if (f->Offset >= file.Offset) continue;
    if (f->Header.Type != kFfsTypePad || AlignUp(f->Offset + f->Size, kFfsFileAlignment) != from) {
      break;
    }
    from = f->Offset;
  }
  std::fill(volume.begin() + from, volume.end(), kErasedByte);
}

// Takes old out, then puts the new file in its place or elsewhere (see Volume.h).
void ReplaceFileInVolume(std::vector<uint8_t>& volume, const FirmwareVolume& fv, const FfsFile& old,
                         const VolumeInput& input, uint32_t base) {
  RemoveFileFromVolume(volume, fv, old);
  const FirmwareVolume emptied = ParseVolume(volume);
  const auto pad = std::find_if(emptied.Files.begin(), emptied.Files.end(),
                                [&](const FfsFile& f) { return f.Offset == old.Offset; });
  if (pad != emptied.Files.end() && PlaceFilesInPad(volume, emptied, *pad, {input}, base)) return;
  PlaceFilesInVolume(volume, emptied, {input}, base);
}

// The attributes hold the alignment as a power of two, so a field of 4 means 16 bytes. With the
// weak-alignment flag set there is no alignment to rely on, hence no value.
std::optional<uint32_t> DeclaredAlignment(uint32_t attributes) {
  if (attributes & kFvWeakAlignment) return std::nullopt;
  return 1u << ((attributes & kFvAlignmentMask) >> kFvAlignmentShift);
}

// Lays the files out for options.base (see Volume.h).
std::vector<uint8_t> BuildVolume(const std::vector<VolumeInput>& inputs,
                                 const VolumeOptions& options) {
  CheckOptions(options);
  // Starting fully erased means that whatever the header and files do not cover already reads as
  // free space.
  std::vector<uint8_t> volume(options.size, kErasedByte);
  PlaceFiles(volume, kWrittenHeaderLength, inputs, options.base);
  uint32_t alignment = kFfsFileAlignment;  // the largest data alignment of the files placed
  for (const VolumeInput& input : inputs) {
    alignment = std::max(alignment, ParseWholeFfsFile(input.bytes).DataAlignment());
  }

  FvHeader header{};
  header.FileSystemGuid = kFfs2FileSystemGuid;
  header.FvLength = options.size;
  header.Signature = kFvSignature;
  // The shift binds tighter than the OR, so only the logarithm moves into the alignment field.
  // Using the largest alignment of the files covers the smaller ones, as all are powers of two.
  header.Attributes = kFvWrittenAttributes | Log2(alignment) << kFvAlignmentShift;
  header.HeaderLength = kWrittenHeaderLength;
  header.Revision = kFvRevision;
  // One run covers the whole volume: 1 MiB in 4 KiB blocks gives {0x100, 0x1000}. CheckOptions has
  // made sure the division leaves no remainder.
  const FvBlockMapEntry map[2] = {{options.size / options.blockSize, options.blockSize}, {0, 0}};
  std::memcpy(volume.data(), &header, sizeof(header));
  std::memcpy(volume.data() + sizeof(header), map, sizeof(map));
  // Summed while the Checksum field is still 0. If the words add up to 0x1234, the field becomes
  // 0xEDCC, and the two make 0x10000, which is 0 in 16 bits.
  header.Checksum = static_cast<uint16_t>(0 - Sum16(volume.data(), kWrittenHeaderLength));
  std::memcpy(volume.data() + offsetof(FvHeader, Checksum), &header.Checksum,
              sizeof(header.Checksum));
  return volume;
}

// Reads and checks a volume (see Volume.h).
FirmwareVolume ParseVolume(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < sizeof(FvHeader)) {
    throw FormatError("truncated volume header: " + std::to_string(bytes.size()) + " bytes, need " +
                      std::to_string(sizeof(FvHeader)));
  }
  FirmwareVolume fv{};
  fv.Header = detail::ReadAt<FvHeader>(bytes, 0, "volume header");
  const FvHeader& h = fv.Header;
  if (h.Signature != kFvSignature)
    throw FormatError("bad volume signature " + Hex(h.Signature) + " (expected \"_FVH\")");
  if (h.FvLength != bytes.size()) {
    throw FormatError("volume length " + Hex(h.FvLength) + " is not the input's " +
                      Hex(bytes.size()) + " bytes");
  }
  if (h.Revision != kFvRevision) {
    throw FormatError("volume revision " + std::to_string(h.Revision) + " is not " +
                      std::to_string(kFvRevision));
  }
  if (h.FileSystemGuid == kFfs3FileSystemGuid) {
    throw FormatError("volume file system " + GuidText(h.FileSystemGuid) +
                      " is FFS v3, which is not supported: only FFS v2 volumes (" +
                      GuidText(kFfs2FileSystemGuid) + ") are read");
  }
  if (!(h.FileSystemGuid == kFfs2FileSystemGuid)) {
    throw FormatError("volume file system " + GuidText(h.FileSystemGuid) + " is not FFS v2 (" +
                      GuidText(kFfs2FileSystemGuid) + ")");
  }
  if ((h.Attributes & kFvErasePolarity) == 0) {
    throw FormatError(
        "volume erase polarity is 0; only volumes whose erased bytes read 0xFF are read");
  }
  if (h.HeaderLength < sizeof(FvHeader) + sizeof(FvBlockMapEntry) || h.HeaderLength > h.FvLength ||
      h.HeaderLength % 2 != 0) {
    throw FormatError("volume header length " + Hex(h.HeaderLength) + " is invalid");
  }
  const uint16_t sum = Sum16(bytes.data(), h.HeaderLength);
  if (sum != 0) {
    throw FormatError("bad volume header checksum " + Hex(h.Checksum) + " (the header sums to " +
                      Hex(sum) + ", not 0)");
  }

  uint64_t mapped = 0;
  for (uint64_t at = sizeof(FvHeader);; at += sizeof(FvBlockMapEntry)) {
    if (at + sizeof(FvBlockMapEntry) > h.HeaderLength) {
      throw FormatError("volume block map has no {0, 0} end inside the header");
    }
    const FvBlockMapEntry entry = detail::ReadAt<FvBlockMapEntry>(bytes, at, "block map entry");
    if (entry.NumBlocks == 0 && entry.Length == 0) break;
    fv.BlockMap.push_back(entry);
    // Runs of up to 2^64 bytes each: their sum could wrap round to the volume's length.
    if (__builtin_add_overflow(mapped, uint64_t{entry.NumBlocks} * entry.Length, &mapped)) {
      throw FormatError("volume block map covers more than 2^64 bytes, not the volume's " +
                        Hex(h.FvLength));
    }
  }
  if (mapped != h.FvLength) {
    throw FormatError("volume block map covers " + Hex(mapped) + " bytes, not the volume's " +
                      Hex(h.FvLength));
  }

  if (h.ExtHeaderOffset != 0) fv.Name = ReadExtHeader(bytes, h).FvName;

  uint64_t at = AlignUp(h.HeaderLength, kFfsFileAlignment);
  while (at < h.FvLength) {
    const auto header = bytes.begin() + at;
    if (h.FvLength - at < kFfsFileHeaderSize ||
        std::all_of(header, header + kFfsFileHeaderSize,
                    [](uint8_t b) { return b == kErasedByte; })) {
      break;  // free space
    }
    const FfsFile file = ParseFfsFile(bytes, at, h.FvLength);
    if (file.DataOffset() % file.DataAlignment() != 0) {
      throw FormatError(DescribeFile(file.Header.Name, at) + ": data at volume offset " +
                        Hex(file.DataOffset()) + " is not on its " +
                        std::to_string(file.DataAlignment()) + "-byte alignment");
    }
    if (file.State() == FfsState::kValid) {
      CheckNameUnique(fv.Files, file);
      fv.Files.push_back(file);
    } else {
      fv.Skipped.push_back(file);
    }
    at = AlignUp(at + file.Size, kFfsFileAlignment);
  }
  fv.FreeOffset = std::min<uint64_t>(at, h.FvLength);
  if (h.ExtHeaderOffset != 0 && h.ExtHeaderOffset >= fv.FreeOffset) {
    throw FormatError("volume extended header at " + Hex(h.ExtHeaderOffset) +
                      " lies in the erased space after the last file (from " + Hex(fv.FreeOffset) +
                      ")");
  }
  const auto dirty = std::find_if(bytes.begin() + fv.FreeOffset, bytes.end(),
                                  [](uint8_t b) { return b != kErasedByte; });
  if (dirty != bytes.end()) {
    throw FormatError("volume free space from offset " + Hex(fv.FreeOffset) +
                      " holds a non-erased byte at " + Hex(dirty - bytes.begin()));
  }
  return fv;
}

}  // namespace image
