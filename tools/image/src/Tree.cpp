// Reading an image as a tree for listing: the volumes, files and sections as the walks read
// them, each fault kept on the part it is about.
#include "image/Tree.h"

#include <algorithm>

#include "Bytes.h"
#include "Walk.h"
#include "image/Ffs.h"
#include "image/Utf8.h"
#include "image/Volume.h"

namespace image {

using detail::Hex;

namespace {

struct Name {
  uint8_t type;
  const char* name;
};

// File types of the PI standard (volume 3), as listings name them.
constexpr Name kFileTypes[] = {
    {0x01, "raw"},
    {0x02, "freeform"},
    {0x03, "SEC core"},
    {0x04, "PEI core"},
    {0x05, "DXE core"},
    {0x06, "PEI module"},
    {0x07, "DXE driver"},
    {0x08, "combined PEIM/driver"},
    {0x09, "application"},
    {0x0A, "SMM module"},
    {0x0B, "volume image"},
    {0x0C, "combined SMM/DXE"},
    {0x0D, "SMM core"},
    {0x0E, "MM standalone"},
    {0x0F, "MM core standalone"},
    {0xF0, "pad"},
};

// Section types of the PI standard (volume 3).
constexpr Name kSectionTypes[] = {
    {0x01, "compression"},
    {0x02, "GUID-defined"},
    {0x03, "disposable"},
    {0x10, "PE32"},
    {0x11, "PIC"},
    {0x12, "TE"},
    {0x13, "DXE dependency"},
    {0x14, "version"},
    {0x15, "user interface"},
    {0x16, "compatibility16"},
    {0x17, "volume image"},
    {0x18, "freeform subtype GUID"},
    {0x19, "raw"},
    {0x1B, "PEI dependency"},
    {0x1C, "MM dependency"},
};

template <size_t N>
std::string Lookup(const Name (&names)[N], uint8_t type) {
  for (const Name& n : names) {
    if (n.type == type) return n.name;
  }
  return "type " + Hex(type, 2);
}

// The NUL-terminated UTF-16LE text in bytes[from, end): printable characters as they are,
// others as \uXXXX.
std::string Utf16Text(const std::vector<uint8_t>& bytes, uint64_t from, uint64_t end) {
  std::string text;
  for (uint64_t at = from; at + 1 < end; at += 2) {
    const uint16_t c = static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
    if (c == 0) break;
    if (c < 0x20 || c == '\\' || (c >= 0xD800 && c < 0xE000)) {
      text += "\\u" + Hex(c, 4).substr(2);
    } else {
      AppendUtf8(text, c);
    }
  }
  return text;
}

// Reading one container's parts, with the bytes decoded so far against kMaxDecodedBytes.
struct Reader {
  uint64_t decoded = 0;
  std::vector<std::string> unchecked;  // not reported: the sections say it themselves

  TreeVolume Volume(const std::vector<uint8_t>& bytes, const std::string& where,
                    const detail::Depth& depth, uint64_t offset);
  TreeFile File(const std::vector<uint8_t>& volume, const FfsFile& file, const std::string& where,
                const detail::Depth& depth);
  std::vector<TreeSection> Sections(const std::vector<uint8_t>& stream,
                                    const std::vector<FfsSection>& sections,
                                    const std::string& where, const detail::Depth& depth,
                                    std::string& uiName);
  TreeSection Section(const std::vector<uint8_t>& stream, const FfsSection& s,
                      const std::string& where, const detail::Depth& depth, std::string& uiName);
};

// The encoding an encapsulating section names in its header, or "" for another section.
std::string EncodingOf(const std::vector<uint8_t>& stream, const FfsSection& s) {
  if (s.Type == kSectionGuidDefined && s.Size >= sizeof(GuidDefinedSectionHeader)) {
    const Guid g = detail::ReadAt<GuidDefinedSectionHeader>(stream, s.Offset, "header").Definition;
    if (g == kLzmaSectionGuid) return "LZMA";
    if (g == kCrc32SectionGuid) return "CRC32";
    return GuidText(g);
  }
  if (s.Type == kSectionCompression && s.Size >= sizeof(CompressionSectionHeader)) {
    const uint8_t type =
        detail::ReadAt<CompressionSectionHeader>(stream, s.Offset, "header").CompressionType;
    if (type == kNotCompressed) return "not compressed";
    if (type == kStandardCompression) return "EFI-standard compression";
    return "compression type " + Hex(type);
  }
  return "";
}

TreeSection Reader::Section(const std::vector<uint8_t>& stream, const FfsSection& s,
                            const std::string& where, const detail::Depth& depth,
                            std::string& uiName) {
  TreeSection node;
  node.type = s.Type;
  node.offset = s.Offset;
  node.imageOffset =
      depth.imageOffset ? std::optional<uint64_t>(*depth.imageOffset + s.Offset) : std::nullopt;
  node.size = s.Size;
  node.encoding = EncodingOf(stream, s);
  if (s.Type == kSectionUserInterface) {
    node.text = Utf16Text(stream, s.DataOffset(), s.Offset + s.Size);
    if (uiName.empty()) uiName = node.text;
  } else if (s.Type == kSectionVersion && s.DataSize() >= 2) {
    node.text = std::to_string(stream[s.DataOffset()] | stream[s.DataOffset() + 1] << 8) + " " +
                Utf16Text(stream, s.DataOffset() + 2, s.Offset + s.Size);
  } else if (s.Type == kSectionVolumeImage) {
    node.volumes.push_back(Volume(detail::Slice(stream, s.DataOffset(), s.DataSize()),
                                  where + " > volume-image section at data offset " + Hex(s.Offset),
                                  depth.Inner(s.DataOffset()), s.DataOffset()));
  }
  if (node.encoding.empty()) return node;
  try {
    std::optional<detail::Opened> o = detail::Open(stream, s, where, depth, decoded, unchecked);
    if (!o) return node;
    node.opened = true;
    const std::vector<FfsSection> inner = ParseSectionStream(o->inner, o->where);
    node.sections = Sections(o->inner, inner, o->where, o->depth, uiName);
  } catch (const FormatError& e) {
    node.fault = e.what();
  }
  return node;
}

std::vector<TreeSection> Reader::Sections(const std::vector<uint8_t>& stream,
                                          const std::vector<FfsSection>& sections,
                                          const std::string& where, const detail::Depth& depth,
                                          std::string& uiName) {
  std::vector<TreeSection> nodes;
  for (const FfsSection& s : sections) nodes.push_back(Section(stream, s, where, depth, uiName));
  return nodes;
}

TreeFile Reader::File(const std::vector<uint8_t>& volume, const FfsFile& file,
                      const std::string& where, const detail::Depth& depth) {
  TreeFile node;
  node.name = file.Header.Name;
  node.type = file.Header.Type;
  node.attributes = file.Header.Attributes;
  node.state = file.Header.State;
  node.size = file.Size;
  node.offset = file.Offset;
  node.imageOffset =
      depth.imageOffset ? std::optional<uint64_t>(*depth.imageOffset + file.Offset) : std::nullopt;
  node.alignment = file.DataAlignment();
  if (file.State() == FfsState::kDeleted) return node;  // its data is not read
  try {
    std::vector<FfsSection> sections = ParseFfsSections(volume, file);
    for (FfsSection& s : sections) s.Offset -= kFfsFileHeaderSize;  // counted from the data
    node.sections =
        Sections(detail::Slice(volume, file.DataOffset(), file.Size - kFfsFileHeaderSize), sections,
                 where + " > file " + GuidText(file.Header.Name), depth.Inner(file.DataOffset()),
                 node.uiName);
  } catch (const FormatError& e) {
    node.fault = e.what();
  }
  return node;
}

// The store of a variable volume, summed up; a store that does not read is the volume's fault.
void ReadStore(const std::vector<uint8_t>& bytes, TreeVolume& node) {
  try {
    const VariableStore store = ReadVariableStore(bytes);
    TreeStore summary;
    summary.headerOffset = store.headerOffset;
    summary.end = store.end;
    summary.layout = store.layout;
    summary.free = store.end - store.freeOffset;
    summary.faults = store.faults;
    const std::vector<size_t> returned = ReturnedRecords(store);
    for (size_t i : returned) ++(store.records[i].Live() ? summary.live : summary.inTransition);
    summary.other = store.records.size() - returned.size();
    node.store = summary;
  } catch (const FormatError& e) {
    node.fault = "variable store: " + std::string(e.what());
  }
}

TreeVolume Reader::Volume(const std::vector<uint8_t>& bytes, const std::string& where,
                          const detail::Depth& depth, uint64_t offset) {
  TreeVolume node;
  node.offset = offset;
  node.imageOffset = depth.imageOffset;
  node.size = bytes.size();
  if (bytes.size() < sizeof(FvHeader)) {
    node.fault = "truncated volume header: " + std::to_string(bytes.size()) + " bytes";
    return node;
  }
  const FvHeader h = detail::ReadAt<FvHeader>(bytes, 0, "volume header");
  node.size = h.FvLength;
  node.fileSystem = h.FileSystemGuid;
  node.attributes = h.Attributes;
  if (h.FileSystemGuid == kVariableVolumeFileSystemGuid) {
    ReadStore(bytes, node);
    return node;
  }
  FirmwareVolume fv{};
  try {
    detail::CheckDepth(depth, where);
    fv = ParseVolume(bytes);
  } catch (const FormatError& e) {
    node.fault = e.what();
  }
  if (node.fault.empty()) {
    node.name = fv.Name;
    node.freeOffset = fv.FreeOffset;
    std::vector<FfsFile> files = fv.Files;
    files.insert(files.end(), fv.Skipped.begin(), fv.Skipped.end());
    std::sort(files.begin(), files.end(),
              [](const FfsFile& a, const FfsFile& b) { return a.Offset < b.Offset; });
    for (const FfsFile& file : files) node.files.push_back(File(bytes, file, where, depth));
    return node;
  }
  // Damaged: the files up to the first that does not read, when the header lets them be read.
  if (!(h.FileSystemGuid == kFfs2FileSystemGuid) || h.FvLength != bytes.size() ||
      h.HeaderLength < sizeof(FvHeader) || h.HeaderLength > bytes.size()) {
    return node;
  }
  uint64_t at = AlignUp(h.HeaderLength, kFfsFileAlignment);
  for (; at + kFfsFileHeaderSize <= bytes.size();
       at = AlignUp(at + node.files.back().size, kFfsFileAlignment)) {
    if (std::all_of(bytes.begin() + at, bytes.begin() + at + kFfsFileHeaderSize,
                    [](uint8_t b) { return b == kErasedByte; })) {
      break;
    }
    try {
      node.files.push_back(File(bytes, ParseFfsFile(bytes, at, bytes.size()), where, depth));
    } catch (const FormatError& e) {
      TreeFile broken;
      broken.offset = at;
      broken.imageOffset =
          depth.imageOffset ? std::optional<uint64_t>(*depth.imageOffset + at) : std::nullopt;
      broken.fault = e.what();
      node.files.push_back(broken);
      break;
    }
  }
  node.freeOffset = std::min<uint64_t>(at, bytes.size());
  if (!node.files.empty() && node.files.back().fault == node.fault) node.fault.clear();
  return node;
}

}  // namespace

std::string FileTypeName(uint8_t type) { return Lookup(kFileTypes, type); }

std::string SectionTypeName(uint8_t type) { return Lookup(kSectionTypes, type); }

// Reads the whole input as a tree (see Tree.h).
ImageTree ReadImageTree(const std::vector<uint8_t>& bytes) {
  ImageTree tree;
  tree.size = bytes.size();
  Reader reader;
  if (bytes.size() >= kFfsFileHeaderSize) {
    const FfsFileHeader h = detail::ReadAt<FfsFileHeader>(bytes, 0, "file header");
    if (FfsSize(h.Size) == bytes.size()) {
      try {
        tree.files.push_back(reader.File(bytes, ParseWholeFfsFile(bytes), "FFS file", {0, 0, 0}));
      } catch (const FormatError& e) {
        TreeFile broken;
        broken.name = h.Name;
        broken.type = h.Type;
        broken.size = FfsSize(h.Size);
        broken.imageOffset = 0;
        broken.fault = e.what();
        tree.files.push_back(broken);
      }
      return tree;
    }
  }
  const detail::TopVolumes top = detail::FindTopVolumes(bytes);
  for (const detail::TopVolume& v : top.volumes) {
    try {
      tree.volumes.push_back(
          reader.Volume(detail::Slice(bytes, v.at, v.length), v.where, {0, 0, v.at}, v.at));
    } catch (const FormatError& e) {
      TreeVolume broken;
      broken.offset = v.at;
      broken.imageOffset = v.at;
      broken.size = v.length;
      broken.fault = e.what();
      tree.volumes.push_back(broken);
    }
  }
  tree.faults = top.faults;
  if (tree.volumes.empty() && tree.faults.empty()) {
    tree.faults.push_back("no firmware volume in the input, and it is not one FFS file");
  }
  return tree;
}

}  // namespace image
