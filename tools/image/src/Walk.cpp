// The walk through a firmware image's containers, and the check of all of them.
#include "Walk.h"

#include <algorithm>
#include <cstring>

#include "Bytes.h"
#include "Wording.h"
#include "image/Lzma.h"

namespace image::detail {

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint64_t from, uint64_t size) {
  return {bytes.begin() + from, bytes.begin() + from + size};
}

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

namespace {

// Decodes compressed, first charging its size to decoded against kMaxDecodedBytes.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& compressed, const std::string& where,
                            uint64_t& decoded) {
  const uint64_t size = Naming(where, [&] { return ReadLzmaHeader(compressed).UncompressedSize; });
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

// Reads the header of the GUID-defined section s of stream, of headerSize bytes for its
// encoding, and checks that its data offset lies past it and inside the section.
GuidDefinedSectionHeader ReadGuided(const std::vector<uint8_t>& stream, const FfsSection& s,
                                    const std::string& where, uint32_t headerSize) {
  if (s.Size < headerSize) {
    throw FormatError(where + ": size " + Hex(s.Size) + " is smaller than its " + Hex(headerSize) +
                      "-byte header");
  }
  const auto h = ReadAt<GuidDefinedSectionHeader>(stream, s.Offset, "GUID-defined section header");
  if (h.DataOffset < headerSize) {
    throw FormatError(where + ": data offset " + Hex(h.DataOffset) + " lies inside its " +
                      Hex(headerSize) + "-byte header");
  }
  if (h.DataOffset > s.Size) {
    throw FormatError(where + ": data offset " + Hex(h.DataOffset) +
                      " lies outside the section's " + Hex(s.Size) + " bytes");
  }
  return h;
}

// Opens an LZMA section: its data decoded.
Opened OpenLzma(const std::vector<uint8_t>& stream, const FfsSection& s, const std::string& where,
                const Depth& depth, uint64_t& decoded) {
  Opened o{Wrap::kLzma, where, 0, depth.Decoded(), {}};
  CheckDepth(o.depth, where);
  o.dataOffset = ReadGuided(stream, s, where, sizeof(GuidDefinedSectionHeader)).DataOffset;
  const std::vector<uint8_t> encoded =
      Slice(stream, s.Offset + o.dataOffset, s.Size - o.dataOffset);
  o.inner = Decode(encoded, where, decoded);
  o.alone = ReadLzmaHeader(encoded);
  o.encodedSize = encoded.size();
  return o;
}

// Opens a CRC32 section: its data as it is, once the CRC-32 matches it.
Opened OpenCrc32(const std::vector<uint8_t>& stream, const FfsSection& s, const std::string& where,
                 const Depth& depth) {
  const uint32_t dataOffset = ReadGuided(stream, s, where, sizeof(Crc32SectionHeader)).DataOffset;
  std::vector<uint8_t> data = Slice(stream, s.Offset + dataOffset, s.Size - dataOffset);
  const uint32_t stored =
      ReadAt<Crc32SectionHeader>(stream, s.Offset, "CRC32 section header").Crc32;
  const uint32_t actual = Crc32(data);
  if (actual != stored) {
    throw FormatError(where + ": CRC-32 " + Hex(stored, 8) + " does not match its data's " +
                      Hex(actual, 8));
  }
  return {Wrap::kCrc32, where, dataOffset, depth.Inner(s.Offset + dataOffset), std::move(data)};
}

// Opens a GUID-defined section of LZMA or CRC32 data; any other encoding, its header checked,
// is noted in unchecked.
std::optional<Opened> OpenGuided(const std::vector<uint8_t>& stream, const FfsSection& s,
                                 const std::string& where, const Depth& depth, uint64_t& decoded,
                                 std::vector<std::string>& unchecked) {
  const std::string at = " section at data offset " + Hex(s.Offset);
  if (s.Size < sizeof(GuidDefinedSectionHeader)) {
    throw FormatError(where + " > GUID-defined" + at + ": size " + Hex(s.Size) +
                      " is smaller than its 0x18-byte header");
  }
  const Guid guid =
      ReadAt<GuidDefinedSectionHeader>(stream, s.Offset, "GUID-defined section header").Definition;
  if (guid == kLzmaSectionGuid) return OpenLzma(stream, s, where + " > LZMA" + at, depth, decoded);
  if (guid == kCrc32SectionGuid) return OpenCrc32(stream, s, where + " > CRC32" + at, depth);
  const std::string inner =
      where + " > GUID-defined section " + GuidText(guid) + " at data offset " + Hex(s.Offset);
  ReadGuided(stream, s, inner, sizeof(GuidDefinedSectionHeader));
  unchecked.push_back(inner + ": an encoding not decoded here, so what it holds could not be " +
                      "checked");
  return std::nullopt;
}

// Opens a compression section: data not compressed taken as it is, EFI-standard compression
// noted in unchecked.
std::optional<Opened> OpenCompression(const std::vector<uint8_t>& stream, const FfsSection& s,
                                      const std::string& where, const Depth& depth,
                                      std::vector<std::string>& unchecked) {
  const std::string inner = where + " > compression section at data offset " + Hex(s.Offset);
  constexpr uint32_t kHeader = sizeof(CompressionSectionHeader);
  if (s.Size < kHeader) {
    throw FormatError(inner + ": size " + Hex(s.Size) + " is smaller than its 9-byte header");
  }
  const auto h = ReadAt<CompressionSectionHeader>(stream, s.Offset, "compression section header");
  if (h.CompressionType == kStandardCompression) {
    unchecked.push_back(inner + ": EFI-standard compression (type 1) is not decoded here, so " +
                        "what it holds could not be checked");
    return std::nullopt;
  }
  if (h.CompressionType != kNotCompressed) {
    throw FormatError(inner + ": unknown compression type " + Hex(h.CompressionType) +
                      " (0: not compressed, 1: EFI-standard)");
  }
  if (h.UncompressedLength > s.Size - kHeader) {
    throw FormatError(inner + ": not compressed, it claims " + Hex(h.UncompressedLength) +
                      " bytes and holds " + Hex(s.Size - kHeader));
  }
  return Opened{Wrap::kUncompressed, inner, kHeader, depth.Inner(s.Offset + kHeader),
                Slice(stream, s.Offset + kHeader, h.UncompressedLength)};
}

}  // namespace

// Opens section s of stream (whose first byte depth places) when it encapsulates sections:
// checked and decoded as OpenGuided and OpenCompression do. Returns nullopt for any other
// section and for one whose data is not decoded here (noted in unchecked). Throws FormatError
// naming the section's damage, BoundError for a bound hit.
std::optional<Opened> Open(const std::vector<uint8_t>& stream, const FfsSection& s,
                           const std::string& where, const Depth& depth, uint64_t& decoded,
                           std::vector<std::string>& unchecked) {
  if (s.Type == kSectionGuidDefined) return OpenGuided(stream, s, where, depth, decoded, unchecked);
  if (s.Type == kSectionCompression) return OpenCompression(stream, s, where, depth, unchecked);
  return std::nullopt;
}

namespace {

// The section o came from, its data written anew from o.inner: LZMA encoded with the original
// properties and dictionary size (recorded in walk), a CRC-32 or length renewed; its size set.
std::vector<uint8_t> Rewrap(const std::vector<uint8_t>& stream, const FfsSection& s,
                            const Opened& o, Walk& walk) {
  std::vector<uint8_t> section = Slice(stream, s.Offset, o.dataOffset);
  std::vector<uint8_t> data = o.inner;
  if (o.wrap == Wrap::kLzma) {
    data = Naming(
        o.where, [&] { return LzmaCompress(o.inner, o.alone.Properties, o.alone.DictionarySize); });
    walk.recompressed.push_back(
        {o.where, o.encodedSize, data.size(), o.alone.Properties, o.alone.DictionarySize});
  } else if (o.wrap == Wrap::kCrc32) {
    StoreU32(section.data() + offsetof(Crc32SectionHeader, Crc32), Crc32(data));
  } else {
    StoreU32(section.data() + offsetof(CompressionSectionHeader, UncompressedLength),
             static_cast<uint32_t>(data.size()));
  }
  section.insert(section.end(), data.begin(), data.end());
  if (section.size() >= kFfsMaxSize) {
    throw FormatError(o.where + ": would be " + Hex(section.size()) +
                      " bytes, more than a 24-bit size holds");
  }
  FfsSectionHeader header = ReadAt<FfsSectionHeader>(section, 0, "section header");
  StoreFfsSize(header.Size, static_cast<uint32_t>(section.size()));
  std::memcpy(section.data(), &header, sizeof(header));
  return section;
}

// Puts section in the place of s in stream. Only the last section may change size; it then
// ends the stream, the padding after it dropped (the stream's end needs no alignment, and
// padding kept after a section of another size could read as a broken section header).
void ReplaceSection(std::vector<uint8_t>& stream, const FfsSection& s, bool last,
                    const std::vector<uint8_t>& section, const std::string& where) {
  if (section.size() == s.Size) {
    std::copy(section.begin(), section.end(), stream.begin() + s.Offset);
    return;
  }
  if (!last) {
    throw FormatError(where + ": its size would change from " + Hex(s.Size) + " to " +
                      Hex(section.size()) + ", and moving the sections after it is not supported");
  }
  stream.resize(s.Offset);
  stream.insert(stream.end(), section.begin(), section.end());
}

// ---- Checking every container ----------------------------------------------------------

struct Check {
  std::vector<std::string> damage;
  std::vector<std::string> unchecked;
  uint64_t decoded = 0;
  std::vector<PeiCoreVolume> cores;
};

void CheckVolume(const std::vector<uint8_t>& volume, const std::string& where, Check& check,
                 const Depth& depth);

// Checks the sections of stream (a run of them filling it, whose first byte depth places), and
// the volumes and sections inside them.
void CheckSections(const std::vector<uint8_t>& stream, const std::vector<FfsSection>& sections,
                   const std::string& where, Check& check, const Depth& depth) {
  for (const FfsSection& s : sections) {
    if (s.Type == kSectionVolumeImage) {
      CheckVolume(Slice(stream, s.DataOffset(), s.DataSize()),
                  where + " > volume-image section at data offset " + Hex(s.Offset), check,
                  depth.Inner(s.DataOffset()));
      continue;
    }
    std::optional<Opened> o;
    std::vector<FfsSection> inside;
    try {
      o = Open(stream, s, where, depth, check.decoded, check.unchecked);
      if (!o) continue;
      inside = ParseSectionStream(o->inner, o->where);
    } catch (const BoundError&) {
      throw;
    } catch (const FormatError& e) {
      check.damage.push_back(e.what());
      continue;
    }
    CheckSections(o->inner, inside, o->where, check, o->depth);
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
  if (std::any_of(fv.Files.begin(), fv.Files.end(),
                  [](const FfsFile& f) { return f.Header.Type == kFfsTypePeiCore; })) {
    check.cores.push_back({where, depth.imageOffset, volume.size()});
  }
  for (const FfsFile& file : fv.Files) {
    std::vector<FfsSection> sections;
    try {
      sections = ParseFfsSections(volume, file);
    } catch (const FormatError& e) {
      check.damage.push_back(where + ": " + e.what());
      continue;
    }
    for (FfsSection& s : sections) s.Offset -= kFfsFileHeaderSize;  // counted from the data
    CheckSections(Slice(volume, file.DataOffset(), file.Size - kFfsFileHeaderSize), sections,
                  where + " > file " + GuidText(file.Header.Name), check,
                  depth.Inner(file.DataOffset()));
  }
}

// ---- Walking down to the volume sought -------------------------------------------------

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

// Refuses damage inside the volume sought, whose files the walk's visit keeps; what could not
// be looked into there is noted in walk.
void CheckSought(const std::vector<uint8_t>& volume, const std::string& where, Walk& walk,
                 const Depth& depth) {
  Check check{{}, {}, walk.decoded};
  CheckVolume(volume, where, check, depth);
  walk.decoded = check.decoded;
  walk.unchecked.insert(walk.unchecked.end(), check.unchecked.begin(), check.unchecked.end());
  if (!check.damage.empty()) throw FormatError(check.damage.front());
}

// Looks for the volume sought in volume and the sections of its files; returns whether found,
// the volume rewritten when walk changes it.
bool WalkVolume(std::vector<uint8_t>& volume, const std::string& where, Walk& walk,
                const Depth& depth) {
  CheckDepth(depth, where);
  const FirmwareVolume fv = Naming(where, [&] { return ParseVolume(volume); });
  const VolumePlace place{where, depth.imageOffset};
  if (walk.wanted(fv, place)) {
    CheckSought(volume, where, walk, depth);
    walk.visit(volume, place);
    return true;
  }
  for (size_t i = 0; i < fv.Files.size(); ++i) {
    const FfsFile& file = fv.Files[i];
    if (Naming(where, [&] { return ParseFfsSections(volume, file); }).empty()) continue;
    const std::string fileWhere = where + " > file " + GuidText(file.Header.Name);
    std::vector<uint8_t> data = Slice(volume, file.DataOffset(), file.Size - kFfsFileHeaderSize);
    if (!WalkSections(data, fileWhere, walk, depth.Inner(file.DataOffset()))) continue;
    if (walk.changes) ReplaceFileData(volume, fv, i, data, fileWhere);
    return true;
  }
  return false;
}

// Looks for the volume sought in the volume-image and encapsulating sections of stream, a run
// of sections that fills it; the stream is rewritten (and may change size) when walk changes it.
bool WalkSections(std::vector<uint8_t>& stream, const std::string& where, Walk& walk,
                  const Depth& depth) {
  CheckDepth(depth, where);
  const std::vector<FfsSection> sections = ParseSectionStream(stream, where);
  for (size_t i = 0; i < sections.size(); ++i) {
    const FfsSection& s = sections[i];
    if (s.Type == kSectionVolumeImage) {
      const std::string inner = where + " > volume-image section at data offset " + Hex(s.Offset);
      std::vector<uint8_t> volume = Slice(stream, s.DataOffset(), s.DataSize());
      if (!WalkVolume(volume, inner, walk, depth.Inner(s.DataOffset()))) continue;
      if (walk.changes) std::copy(volume.begin(), volume.end(), stream.begin() + s.DataOffset());
      return true;
    }
    std::optional<Opened> o = Open(stream, s, where, depth, walk.decoded, walk.unchecked);
    if (!o || !WalkSections(o->inner, o->where, walk, o->depth)) continue;
    if (walk.changes) {
      ReplaceSection(stream, s, i + 1 == sections.size(), Rewrap(stream, s, *o, walk), o->where);
    }
    return true;
  }
  return false;
}

}  // namespace

// Seeks volumes 8 bytes at a time where none starts (see Walk.h).
TopVolumes FindTopVolumes(const std::vector<uint8_t>& image) {
  TopVolumes top;
  for (uint64_t at = 0; at + sizeof(FvHeader) <= image.size();) {
    const FvHeader h = ReadAt<FvHeader>(image, at, "volume header");
    const bool ffs2 = h.FileSystemGuid == kFfs2FileSystemGuid;
    if (h.Signature != kFvSignature && !ffs2) {
      at += kFfsFileAlignment;
      continue;
    }
    const std::string where = "volume at image offset " + Hex(at);
    if (h.FvLength < sizeof(FvHeader) || h.FvLength > image.size() - at) {
      top.faults.push_back(where + ": length " + Hex(h.FvLength) + " runs past the end of the " +
                           Hex(image.size()) + "-byte image");
      break;
    }
    if (h.Signature != kFvSignature) {
      top.faults.push_back(where + ": bad volume signature " + Hex(h.Signature) +
                           " (expected \"_FVH\")");
    } else {
      if (!ffs2) top.skipped.push_back(SkippedVolumeNote(at, h.FileSystemGuid));
      top.volumes.push_back({at, h.FvLength, where, ffs2});
    }
    at += h.FvLength;
  }
  return top;
}

// Walks down to the volume sought (see Walk.h).
bool WalkImage(std::vector<uint8_t>& image, Walk& walk) {
  const TopVolumes top = FindTopVolumes(image);
  walk.skipped = top.skipped;
  for (const TopVolume& v : top.volumes) {
    if (!v.ffs2) continue;
    std::vector<uint8_t> volume = Slice(image, v.at, v.length);
    if (WalkVolume(volume, v.where, walk, {0, 0, v.at})) {
      if (walk.changes) std::copy(volume.begin(), volume.end(), image.begin() + v.at);
      return true;
    }
  }
  if (!top.faults.empty()) throw FormatError(top.faults.front());
  return false;
}

std::string UncheckedNote(const Walk& walk) {
  std::string note;
  for (const auto* lines : {&walk.unchecked, &walk.skipped}) {
    for (const std::string& line : *lines) {
      note += (note.empty() ? "; it may lie in what could not be looked into: " : "; ") + line;
    }
  }
  return note;
}

std::string SkippedVolumeNote(uint64_t at, const Guid& fileSystem) {
  const std::string volume = "volume at image offset " + Hex(at) + ": file system " +
                             GuidText(fileSystem) + ", " + FileSystemName(fileSystem);
  if (fileSystem == kFfs3FileSystemGuid) {
    return volume + ", which is not supported: only FFS v2 volumes are read";
  }
  return volume + ", not read (not FFS v2)";
}

}  // namespace image::detail

namespace image {

using detail::Check;
using detail::CheckVolume;

// Checks every container of image (see Insert.h).
ImageCheck CheckImage(const std::vector<uint8_t>& image) {
  Check check;
  const detail::TopVolumes top = detail::FindTopVolumes(image);
  for (const detail::TopVolume& v : top.volumes) {
    if (!v.ffs2) continue;
    CheckVolume(detail::Slice(image, v.at, v.length), v.where, check, {0, 0, v.at});
  }
  check.damage.insert(check.damage.end(), top.faults.begin(), top.faults.end());
  return {std::move(check.damage), std::move(check.unchecked), top.skipped, std::move(check.cores)};
}

}  // namespace image

namespace image::detail {

void CheckElsewhere(const std::vector<uint8_t>& image, const InsertOptions& options,
                    const std::string& edit, std::vector<std::string>& warnings,
                    std::vector<std::string>& unchecked) {
  ImageCheck check = CheckImage(image);
  for (const std::string& damage : check.damage) {
    if (!options.acceptDamage) {
      throw DamageError(damage + " (outside the containers " + edit + " rewrites)");
    }
    warnings.push_back(damage);
  }
  unchecked = std::move(check.unchecked);
}

}  // namespace image::detail
