// The walk through a firmware image's containers, and the check of all of them.
#include "Walk.h"

#include <algorithm>
#include <cstring>

#include "Bytes.h"
#include "image/Lzma.h"

namespace image::detail {

namespace {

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

void CheckDepth(const Depth& depth, const std::string& where) {
  if (depth.containers > kMaxNesting) {
    throw BoundError(where + ": containers nested more than " + std::to_string(kMaxNesting) +
                     " deep, the most followed");
  }
  if (depth.compressed > kMaxCompressedNesting) {
    throw BoundError(where + ": LZMA sections nested more than " +
                     std::to_string(kMaxCompressedNesting) + " deep, the most decoded");
  }
}

// An LZMA section's header and its encoded data.
struct LzmaSection {
  GuidDefinedSectionHeader header;
  std::vector<uint8_t> compressed;
};

// Whether section s, whose header lies at offset at of bytes, is an LZMA section.
bool IsLzmaSection(const std::vector<uint8_t>& bytes, uint64_t at, const FfsSection& s) {
  return s.Type == kSectionGuidDefined && s.Size >= sizeof(GuidDefinedSectionHeader) &&
         ReadAt<GuidDefinedSectionHeader>(bytes, at, "GUID-defined section header").Definition ==
             kLzmaSectionGuid;
}

LzmaSection ReadLzmaSection(const std::vector<uint8_t>& bytes, uint64_t at, const FfsSection& s,
                            const std::string& where) {
  const GuidDefinedSectionHeader header =
      ReadAt<GuidDefinedSectionHeader>(bytes, at, "GUID-defined section header");
  if (header.DataOffset < sizeof(header) || header.DataOffset > s.Size) {
    throw FormatError(where + ": data offset " + Hex(header.DataOffset) +
                      " lies outside the section's " + Hex(s.Size) + " bytes");
  }
  return {header, std::vector<uint8_t>(bytes.begin() + at + header.DataOffset,
                                       bytes.begin() + at + s.Size)};
}

// Decodes compressed, first charging its size to decoded against kMaxDecodedBytes.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& compressed, const std::string& where,
                            uint64_t& decoded) {
  uint64_t size;
  try {
    size = ReadLzmaHeader(compressed).UncompressedSize;
  } catch (const FormatError& e) {
    throw FormatError(where + ": " + e.what());
  }
  if (size <= kLzmaMaxUncompressedSize && decoded + size > kMaxDecodedBytes) {
    throw BoundError(where + ": its " + Hex(size) +
                     " decoded bytes would bring what this image decodes to " +
                     Hex(decoded + size) + ", more than the " +
                     std::to_string(kMaxDecodedBytes >> 20) + " MiB decoded at most");
  }
  try {
    std::vector<uint8_t> data = LzmaDecompress(compressed);
    decoded += data.size();
    return data;
  } catch (const FormatError& e) {
    throw FormatError(where + ": " + e.what());
  }
}

bool WalkSections(std::vector<uint8_t>& stream, const std::string& where, Walk& walk,
                  const Depth& depth);

// Rewrites file index of fv with data in place of its old data; a file whose size changes
// must be the volume's last, and the space it leaves or takes is erased space.
void ReplaceFileData(std::vector<uint8_t>& volume, const FirmwareVolume& fv, size_t index,
                     const std::vector<uint8_t>& data, const std::string& where) {
  const FfsFile& file = fv.Files[index];
  const uint64_t size = uint64_t{kFfsFileHeaderSize} + data.size();
  if (size != file.Size) {
    if (index + 1 != fv.Files.size()) {
      throw FormatError(where + ": its size would change from " + Hex(file.Size) + " to " +
                        Hex(size) + ", and moving the files after it is not supported");
    }
    if (size >= kFfsMaxSize || file.Offset + size > volume.size()) {
      throw FormatError(
          where + ": would be " + Hex(size) + " bytes, more than " +
          (size >= kFfsMaxSize ? "a 24-bit size holds" : "the volume holds after its start"));
    }
    std::fill(volume.begin() + file.DataOffset(), volume.end(), kErasedByte);
    FfsFileHeader header = ReadAt<FfsFileHeader>(volume, file.Offset, "file header");
    StoreFfsSize(header.Size, static_cast<uint32_t>(size));
    std::memcpy(volume.data() + file.Offset, &header, sizeof(header));
  }
  std::copy(data.begin(), data.end(), volume.begin() + file.DataOffset());
  SealFfsFile(volume, file.Offset);
}

// Looks for the volume sought in volume and the sections of its files; returns whether found,
// the volume rewritten when walk changes it.
bool WalkVolume(std::vector<uint8_t>& volume, const std::string& where, Walk& walk,
                const Depth& depth) {
  CheckDepth(depth, where);
  FirmwareVolume fv;
  try {
    fv = ParseVolume(volume);
  } catch (const FormatError& e) {
    throw FormatError(where + ": " + e.what());
  }
  if (walk.wanted(fv)) {
    walk.visit(volume, {where, depth.imageOffset});
    return true;
  }
  for (size_t i = 0; i < fv.Files.size(); ++i) {
    const FfsFile& file = fv.Files[i];
    try {
      if (ParseFfsSections(volume, file).empty()) continue;
    } catch (const FormatError& e) {
      throw FormatError(where + ": " + e.what());
    }
    const std::string fileWhere = where + " > file " + GuidText(file.Header.Name);
    std::vector<uint8_t> data(volume.begin() + file.DataOffset(),
                              volume.begin() + file.Offset + file.Size);
    if (!WalkSections(data, fileWhere, walk, depth.Inner(file.DataOffset()))) continue;
    if (walk.changes) ReplaceFileData(volume, fv, i, data, fileWhere);
    return true;
  }
  return false;
}

// Looks inside the LZMA section at s of stream; when the volume sought is inside and walk
// changes it, encodes the data anew and puts the resized section in place.
bool WalkLzmaSection(std::vector<uint8_t>& stream, const FfsSection& s, bool last,
                     const std::string& where, Walk& walk, const Depth& depth) {
  CheckDepth(depth.Decoded(), where);
  const LzmaSection lzma = ReadLzmaSection(stream, s.Offset, s, where);
  std::vector<uint8_t> decoded = Decode(lzma.compressed, where, walk.decoded);
  if (!WalkSections(decoded, where, walk, depth.Decoded())) return false;
  if (!walk.changes) return true;

  const LzmaAloneHeader alone = ReadLzmaHeader(lzma.compressed);
  std::vector<uint8_t> encoded;
  try {
    encoded = LzmaCompress(decoded, alone.Properties, alone.DictionarySize);
  } catch (const FormatError& e) {
    throw FormatError(where + ": " + e.what());
  }
  std::vector<uint8_t> section(stream.begin() + s.Offset,
                               stream.begin() + s.Offset + lzma.header.DataOffset);
  section.insert(section.end(), encoded.begin(), encoded.end());
  if (section.size() >= kFfsMaxSize) {
    throw FormatError(where + ": would be " + Hex(section.size()) +
                      " bytes, more than a 24-bit size holds");
  }
  if (section.size() != s.Size && !last) {
    throw FormatError(where + ": its size would change from " + Hex(s.Size) + " to " +
                      Hex(section.size()) + ", and moving the sections after it is not supported");
  }
  GuidDefinedSectionHeader resized = lzma.header;
  StoreFfsSize(resized.Common.Size, static_cast<uint32_t>(section.size()));
  std::memcpy(section.data(), &resized, sizeof(resized));
  stream.erase(stream.begin() + s.Offset, stream.begin() + s.Offset + s.Size);
  stream.insert(stream.begin() + s.Offset, section.begin(), section.end());
  walk.recompressed.push_back(
      {where, lzma.compressed.size(), encoded.size(), alone.Properties, alone.DictionarySize});
  return true;
}

// Looks for the volume sought in the volume-image and LZMA sections of stream, a run of
// sections that fills it; the stream is rewritten (and may change size) when walk changes it.
bool WalkSections(std::vector<uint8_t>& stream, const std::string& where, Walk& walk,
                  const Depth& depth) {
  CheckDepth(depth, where);
  const std::vector<FfsSection> sections = ParseSectionStream(stream, where);
  for (size_t i = 0; i < sections.size(); ++i) {
    const FfsSection& s = sections[i];
    if (s.Type == kSectionVolumeImage) {
      const std::string inner = where + " > volume-image section at data offset " + Hex(s.Offset);
      std::vector<uint8_t> volume(stream.begin() + s.DataOffset(),
                                  stream.begin() + s.Offset + s.Size);
      if (!WalkVolume(volume, inner, walk, depth.Inner(s.DataOffset()))) continue;
      if (walk.changes) std::copy(volume.begin(), volume.end(), stream.begin() + s.DataOffset());
      return true;
    }
    if (IsLzmaSection(stream, s.Offset, s)) {
      const std::string inner = where + " > LZMA section at data offset " + Hex(s.Offset);
      if (WalkLzmaSection(stream, s, i + 1 == sections.size(), inner, walk, depth)) return true;
    }
  }
  return false;
}

// ---- Checking every container ----------------------------------------------------------

struct Check {
  std::vector<std::string> damage;
  uint64_t decoded = 0;
};

void CheckVolume(const std::vector<uint8_t>& volume, const std::string& where, Check& check,
                 const Depth& depth);

// Checks the volume-image and LZMA sections among sections of bytes (offsets from base; depth
// places bytes' first byte).
void CheckSections(const std::vector<uint8_t>& bytes, uint64_t base,
                   const std::vector<FfsSection>& sections, const std::string& where, Check& check,
                   const Depth& depth) {
  for (const FfsSection& s : sections) {
    const uint64_t at = base + s.Offset;
    if (s.Type == kSectionVolumeImage) {
      CheckVolume(std::vector<uint8_t>(bytes.begin() + at + kFfsSectionHeaderSize,
                                       bytes.begin() + at + s.Size),
                  where + " > volume-image section at data offset " + Hex(s.Offset), check,
                  depth.Inner(at + kFfsSectionHeaderSize));
      continue;
    }
    if (!IsLzmaSection(bytes, at, s)) continue;
    const std::string inner = where + " > LZMA section at data offset " + Hex(s.Offset);
    CheckDepth(depth.Decoded(), inner);
    std::vector<uint8_t> decoded;
    try {
      decoded = Decode(ReadLzmaSection(bytes, at, s, inner).compressed, inner, check.decoded);
    } catch (const BoundError&) {
      throw;
    } catch (const FormatError& e) {
      check.damage.push_back(e.what());
      continue;
    }
    std::vector<FfsSection> inside;
    try {
      inside = ParseSectionStream(decoded, inner);
    } catch (const FormatError& e) {
      check.damage.push_back(e.what());
      continue;
    }
    CheckSections(decoded, 0, inside, inner, check, depth.Decoded());
  }
}

void CheckVolume(const std::vector<uint8_t>& volume, const std::string& where, Check& check,
                 const Depth& depth) {
  CheckDepth(depth, where);
  FirmwareVolume fv;
  try {
    fv = ParseVolume(volume);
  } catch (const FormatError& e) {
    check.damage.push_back(where + ": " + e.what());
    return;
  }
  for (const FfsFile& file : fv.Files) {
    std::vector<FfsSection> sections;
    try {
      sections = ParseFfsSections(volume, file);
    } catch (const FormatError& e) {
      check.damage.push_back(where + ": " + e.what());
      continue;
    }
    for (FfsSection& s : sections) s.Offset -= kFfsFileHeaderSize;  // named as in the file's data
    // One container deeper; the sections' offsets are taken from the volume's first byte.
    CheckSections(volume, file.DataOffset(), sections,
                  where + " > file " + GuidText(file.Header.Name), check, depth.Inner(0));
  }
}

// An FFS v2 volume at the top of an image.
struct TopVolume {
  uint64_t at;
  uint64_t length;
  std::string where;
};

// The top volumes, in order, and why the scan for them stopped early (empty when it did not).
struct TopVolumes {
  std::vector<TopVolume> volumes;
  std::string fault;
};

// Seeks volumes 8 bytes at a time where none starts, and steps over each found whole (those of
// other file systems too); stops at one whose length runs past the image.
TopVolumes FindTopVolumes(const std::vector<uint8_t>& image) {
  TopVolumes top;
  for (uint64_t at = 0; at + sizeof(FvHeader) <= image.size();) {
    const FvHeader h = ReadAt<FvHeader>(image, at, "volume header");
    if (h.Signature != kFvSignature) {
      at += kFfsFileAlignment;
      continue;
    }
    const std::string where = "volume at image offset " + Hex(at);
    if (h.FvLength < sizeof(FvHeader) || h.FvLength > image.size() - at) {
      top.fault = where + ": length " + Hex(h.FvLength) + " runs past the end of the " +
                  Hex(image.size()) + "-byte image";
      break;
    }
    if (h.FileSystemGuid == kFfs2FileSystemGuid) top.volumes.push_back({at, h.FvLength, where});
    at += h.FvLength;
  }
  return top;
}

}  // namespace

// Walks down to the volume sought (see Walk.h).
bool WalkImage(std::vector<uint8_t>& image, Walk& walk) {
  const TopVolumes top = FindTopVolumes(image);
  for (const TopVolume& v : top.volumes) {
    std::vector<uint8_t> volume(image.begin() + v.at, image.begin() + v.at + v.length);
    if (WalkVolume(volume, v.where, walk, {0, 0, v.at})) {
      if (walk.changes) std::copy(volume.begin(), volume.end(), image.begin() + v.at);
      return true;
    }
  }
  if (!top.fault.empty()) throw FormatError(top.fault);
  return false;
}

}  // namespace image::detail

namespace image {

using detail::Check;
using detail::CheckVolume;

// Checks every container of image (see Insert.h).
std::vector<std::string> ImageDamage(const std::vector<uint8_t>& image) {
  Check check;
  const detail::TopVolumes top = detail::FindTopVolumes(image);
  for (const detail::TopVolume& v : top.volumes) {
    CheckVolume(std::vector<uint8_t>(image.begin() + v.at, image.begin() + v.at + v.length),
                v.where, check, {0, 0, v.at});
  }
  if (!top.fault.empty()) check.damage.push_back(top.fault);
  return check.damage;
}

}  // namespace image
