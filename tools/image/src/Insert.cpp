// Inserting PEIM files into the PEI volume: finding it through nested containers, deriving
// where it runs, placing the files, and rewriting every container on the way back out.
#include "image/Insert.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "Bytes.h"
#include "image/Lzma.h"
#include "image/Pe.h"
#include "image/Volume.h"

namespace image {

using detail::Hex;

namespace {

// What to do with the PEI volume once found; it may change the bytes but not their size.
using VolumeVisitor = std::function<void(std::vector<uint8_t>& volume, const std::string& where)>;

struct Walk {
  VolumeVisitor visit;
  bool changes;  // whether visit changes the volume, so that its containers are rewritten
  std::vector<Recompression> recompressed;
};

bool WalkSections(std::vector<uint8_t>& stream, const std::string& where, Walk& walk, int depth);

void CheckDepth(int depth, const std::string& where) {
  if (depth > kMaxNesting) {
    throw FormatError(where + ": containers nested more than " + std::to_string(kMaxNesting) +
                      " deep");
  }
}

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
    FfsFileHeader header = detail::ReadAt<FfsFileHeader>(volume, file.Offset, "file header");
    StoreFfsSize(header.Size, static_cast<uint32_t>(size));
    std::memcpy(volume.data() + file.Offset, &header, sizeof(header));
  }
  std::copy(data.begin(), data.end(), volume.begin() + file.DataOffset());
  SealFfsFile(volume, file.Offset);
}

// Looks for the PEI volume in volume and the sections of its files; returns whether found,
// the volume rewritten when walk changes it.
bool WalkVolume(std::vector<uint8_t>& volume, const std::string& where, Walk& walk, int depth) {
  CheckDepth(depth, where);
  FirmwareVolume fv;
  try {
    fv = ParseVolume(volume);
  } catch (const FormatError& e) {
    throw FormatError(where + ": " + e.what());
  }
  for (const FfsFile& file : fv.Files) {
    if (file.Header.Type == kFfsTypePeiCore) {
      walk.visit(volume, where);
      return true;
    }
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
    if (!WalkSections(data, fileWhere, walk, depth + 1)) continue;
    if (walk.changes) ReplaceFileData(volume, fv, i, data, fileWhere);
    return true;
  }
  return false;
}

// Looks inside an LZMA section at s of stream; when the PEI volume is inside and walk changes
// it, encodes the data anew and puts the resized section in place.
bool WalkLzmaSection(std::vector<uint8_t>& stream, const FfsSection& s, bool last,
                     const std::string& where, Walk& walk, int depth) {
  const GuidDefinedSectionHeader header =
      detail::ReadAt<GuidDefinedSectionHeader>(stream, s.Offset, "GUID-defined section header");
  if (header.DataOffset < sizeof(header) || header.DataOffset > s.Size) {
    throw FormatError(where + ": data offset " + Hex(header.DataOffset) +
                      " lies outside the section's " + Hex(s.Size) + " bytes");
  }
  const std::vector<uint8_t> compressed(stream.begin() + s.Offset + header.DataOffset,
                                        stream.begin() + s.Offset + s.Size);
  std::vector<uint8_t> decoded;
  try {
    decoded = LzmaDecompress(compressed);
  } catch (const FormatError& e) {
    throw FormatError(where + ": " + e.what());
  }
  if (!WalkSections(decoded, where, walk, depth + 1)) return false;
  if (!walk.changes) return true;

  const LzmaAloneHeader lzma = ReadLzmaHeader(compressed);
  std::vector<uint8_t> encoded;
  try {
    encoded = LzmaCompress(decoded, lzma.Properties, lzma.DictionarySize);
  } catch (const FormatError& e) {
    throw FormatError(where + ": " + e.what());
  }
  std::vector<uint8_t> section(stream.begin() + s.Offset,
                               stream.begin() + s.Offset + header.DataOffset);
  section.insert(section.end(), encoded.begin(), encoded.end());
  if (section.size() >= kFfsMaxSize) {
    throw FormatError(where + ": would be " + Hex(section.size()) +
                      " bytes, more than a 24-bit size holds");
  }
  if (section.size() != s.Size && !last) {
    throw FormatError(where + ": its size would change from " + Hex(s.Size) + " to " +
                      Hex(section.size()) + ", and moving the sections after it is not supported");
  }
  GuidDefinedSectionHeader resized = header;
  StoreFfsSize(resized.Common.Size, static_cast<uint32_t>(section.size()));
  std::memcpy(section.data(), &resized, sizeof(resized));
  stream.erase(stream.begin() + s.Offset, stream.begin() + s.Offset + s.Size);
  stream.insert(stream.begin() + s.Offset, section.begin(), section.end());
  walk.recompressed.push_back(
      {where, compressed.size(), encoded.size(), lzma.Properties, lzma.DictionarySize});
  return true;
}

// Looks for the PEI volume in volume-image and LZMA sections of stream, a run of sections that
// fills it; the stream is rewritten (and may change size) when walk changes the volume.
bool WalkSections(std::vector<uint8_t>& stream, const std::string& where, Walk& walk, int depth) {
  CheckDepth(depth, where);
  const std::vector<FfsSection> sections = ParseSectionStream(stream, where);
  for (size_t i = 0; i < sections.size(); ++i) {
    const FfsSection& s = sections[i];
    if (s.Type == kSectionVolumeImage) {
      const std::string inner = where + " > volume-image section at data offset " + Hex(s.Offset);
      std::vector<uint8_t> volume(stream.begin() + s.DataOffset(),
                                  stream.begin() + s.Offset + s.Size);
      if (!WalkVolume(volume, inner, walk, depth + 1)) continue;
      if (walk.changes) std::copy(volume.begin(), volume.end(), stream.begin() + s.DataOffset());
      return true;
    }
    if (s.Type == kSectionGuidDefined && s.Size >= sizeof(GuidDefinedSectionHeader) &&
        detail::ReadAt<GuidDefinedSectionHeader>(stream, s.Offset, "GUID-defined section header")
                .Definition == kLzmaSectionGuid) {
      const std::string inner = where + " > LZMA section at data offset " + Hex(s.Offset);
      if (WalkLzmaSection(stream, s, i + 1 == sections.size(), inner, walk, depth)) return true;
    }
  }
  return false;
}

// Walks the volumes of image in order (a region that is not one is stepped over 8 bytes at a
// time); volumes of other file systems, such as a variable store, are skipped.
bool WalkImage(std::vector<uint8_t>& image, Walk& walk) {
  for (uint64_t at = 0; at + sizeof(FvHeader) <= image.size();) {
    const FvHeader h = detail::ReadAt<FvHeader>(image, at, "volume header");
    if (h.Signature != kFvSignature) {
      at += kFfsFileAlignment;
      continue;
    }
    const std::string where = "volume at image offset " + Hex(at);
    if (h.FvLength < sizeof(FvHeader) || h.FvLength > image.size() - at) {
      throw FormatError(where + ": length " + Hex(h.FvLength) + " runs past the end of the " +
                        Hex(image.size()) + "-byte image");
    }
    if (h.FileSystemGuid == kFfs2FileSystemGuid) {
      std::vector<uint8_t> volume(image.begin() + at, image.begin() + at + h.FvLength);
      if (WalkVolume(volume, where, walk, 0)) {
        if (walk.changes) std::copy(volume.begin(), volume.end(), image.begin() + at);
        return true;
      }
    }
    at += h.FvLength;
  }
  return false;
}

[[noreturn]] void ThrowNoPeiVolume() {
  throw FormatError(
      "no PEI volume: no firmware volume in the image, nor one nested in its volume-image or "
      "LZMA sections, holds a PEI core file (type 0x04)");
}

// Returns the address the first byte of the PE32 or TE image (section type) at volume offset
// at, of size bytes, lies at when it runs: what it was linked or rebased for.
uint64_t ImageAddress(const std::vector<uint8_t>& volume, uint64_t at, uint32_t size,
                      uint8_t type) {
  if (type == kSectionPe32) return Pe32ImageBase(volume, at, size);
  if (size < sizeof(TeHeader)) throw FormatError("TE section too small for a TE header");
  const TeHeader te = detail::ReadAt<TeHeader>(volume, at, "TE header");
  if (te.Signature != kTeSignature) throw FormatError("bad TE signature " + Hex(te.Signature));
  return te.ImageBase + te.StrippedSize - kTeHeaderSize;
}

// One image's claim on the volume's run address: its address less its offset in the volume.
struct Claim {
  uint32_t address;
  std::string by;  // the file and the kind of image, for messages
};

// Derives the address the volume runs at from every PE32 and TE section of its files (see
// PeiVolume::runAddress).
uint32_t RunAddress(const std::vector<uint8_t>& volume, const std::string& where) {
  std::vector<Claim> claims;
  try {
    for (const FfsFile& file : ParseVolume(volume).Files) {
      for (const FfsSection& s : ParseFfsSections(volume, file)) {
        if (s.Type != kSectionPe32 && s.Type != kSectionTe) continue;
        const std::string by = DescribeFile(file.Header.Name, file.Offset) +
                               (s.Type == kSectionPe32 ? " (PE32 image)" : " (TE image)");
        const uint64_t at = file.Offset + s.DataOffset();
        try {
          claims.push_back(
              {static_cast<uint32_t>(ImageAddress(volume, at, s.DataSize(), s.Type) - at), by});
        } catch (const FormatError& e) {
          throw FormatError(by + ": " + e.what());
        }
      }
    }
  } catch (const FormatError& e) {
    throw FormatError(where + ": " + e.what());
  }
  if (claims.empty()) {
    throw FormatError(where + " holds no PE32 or TE image to derive the address it runs at from");
  }
  for (const Claim& claim : claims) {
    if (claim.address != claims[0].address) {
      throw FormatError(where + ": its images disagree on the address it runs at: " + claims[0].by +
                        " is placed for " + Hex(claims[0].address) + ", " + claim.by + " for " +
                        Hex(claim.address));
    }
  }
  return claims[0].address;
}

// Places one PEIM file per input in the free space of the PEI volume, for the address it runs
// at; records where they went and the free space in result. Returns that address.
uint32_t PlacePeims(std::vector<uint8_t>& volume, const std::string& where,
                    const std::vector<PeimInput>& peims, InsertResult& result) {
  const uint32_t runAddress = RunAddress(volume, where);
  const FirmwareVolume fv = ParseVolume(volume);
  std::vector<VolumeInput> inputs;
  for (const PeimInput& peim : peims) {
    const Guid& name = peim.file.fileName;
    for (const FfsFile& file : fv.Files) {
      if (file.Header.Name == name) {
        throw FormatError(peim.label + ": " + where + " already holds a file named " +
                          GuidText(name));
      }
    }
    try {
      inputs.push_back({peim.label, BuildPeimFile(peim.te, peim.file)});
    } catch (const FormatError& e) {
      throw FormatError(peim.label + ": " + e.what());
    }
  }
  const uint64_t freeOffset = PlaceFiles(volume, fv.FreeOffset, inputs, runAddress);
  for (const FfsFile& file : ParseVolume(volume).Files) {
    if (file.Offset >= fv.FreeOffset && file.Header.Type != kFfsTypePad) {
      result.fileOffsets.push_back(file.Offset);
    }
  }
  result.freeBefore = volume.size() - fv.FreeOffset;
  result.freeAfter = volume.size() - freeOffset;
  return runAddress;
}

// Checks that file at offset in volume, as read back, holds TE images that need no relocation
// where they lie when the volume runs at runAddress.
void CheckRunsInPlace(const std::vector<uint8_t>& volume, uint64_t offset, uint32_t runAddress) {
  const FfsFile file = ParseFfsFile(volume, offset, volume.size());
  for (const FfsSection& s : ParseFfsSections(volume, file)) {
    if (s.Type != kSectionTe) continue;
    const uint64_t at = offset + s.DataOffset();
    const TeImage te = TeImage::Parse(
        std::vector<uint8_t>(volume.begin() + at, volume.begin() + at + s.DataSize()));
    if (te.RelocationDelta(static_cast<uint32_t>(runAddress + at)) != 0) {
      throw InternalError("the TE image in " + DescribeFile(file.Header.Name, offset) +
                             " read back is not placed to run unrelocated");
    }
  }
}

}  // namespace

// Finds the PEI volume without changing anything (see Insert.h).
PeiVolume FindPeiVolume(const std::vector<uint8_t>& image) {
  std::optional<PeiVolume> found;
  Walk walk{[&found](std::vector<uint8_t>& volume, const std::string& where) {
              found = PeiVolume{where, volume, RunAddress(volume, where)};
            },
            false,
            {}};
  std::vector<uint8_t> copy = image;
  if (!WalkImage(copy, walk)) ThrowNoPeiVolume();
  return *found;
}

// Places the PEIM files and rewrites the containers (see Insert.h).
InsertResult InsertPeims(const std::vector<uint8_t>& image, const std::vector<PeimInput>& peims) {
  if (peims.empty()) throw FormatError("no PEIM to insert");
  InsertResult result{image, {}, 0, 0, {}, {}};
  std::vector<uint8_t> written;  // the PEI volume as this insertion leaves it
  uint32_t runAddress = 0;
  Walk walk{[&](std::vector<uint8_t>& volume, const std::string& where) {
              runAddress = PlacePeims(volume, where, peims, result);
              written = volume;
            },
            true,
            {}};
  if (!WalkImage(result.image, walk)) ThrowNoPeiVolume();
  result.recompressed = walk.recompressed;

  // Read the new image back the way a consumer of it would; a fault there is our own.
  try {
    result.volume = FindPeiVolume(result.image);
  } catch (const FormatError& e) {
    throw InternalError(std::string("the new image does not read back: ") + e.what());
  }
  if (result.volume.bytes != written || result.volume.runAddress != runAddress) {
    throw InternalError(
        "the PEI volume read back from the new image differs from the one written");
  }
  for (uint64_t offset : result.fileOffsets) CheckRunsInPlace(written, offset, runAddress);
  return result;
}

}  // namespace image
