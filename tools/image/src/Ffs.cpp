// Firmware files: writing PEIM files, reading and checking files and sections.
#include "image/Ffs.h"

#include <cstring>

#include "Bytes.h"

namespace image {

using detail::AlignUp;
using detail::Hex;
using detail::InBounds;

namespace {

// Data alignments in bytes by the value of attribute bits 5:3.
constexpr uint32_t kAlignments[8] = {8, 16, 128, 512, 1024, 4096, 32768, 65536};

// Returns text as UTF-16LE with a terminating NUL; what names the text in messages.
std::vector<uint8_t> Utf16(const std::string& text, const char* what) {
  std::vector<uint8_t> out;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) {
      throw FormatError(std::string(what) + " \"" + text +
                        "\" holds a character other than printable ASCII");
    }
    out.push_back(c);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Returns the printable-ASCII text of a NUL-terminated UTF-16LE string; what names it.
std::string Ascii(const std::vector<uint8_t>& bytes, uint32_t from, uint32_t end,
                  const std::string& what) {
  std::string text;
  for (uint32_t at = from; at + 1 < end; at += 2) {
    const uint16_t c = static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
    if (c == 0) return text;
    if (c < 0x20 || c > 0x7E) {
      throw FormatError(what + " holds a character other than printable ASCII (" + Hex(c) + ")");
    }
    text += static_cast<char>(c);
  }
  throw FormatError(what + " has no terminating NUL");
}

uint8_t Sum8(const uint8_t* p, size_t size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return sum;
}

// The header checksum byte: the header's sum with HeaderChecksum, FileChecksum and State as 0.
uint8_t HeaderChecksum(FfsFileHeader header) {
  header.HeaderChecksum = 0;
  header.FileChecksum = 0;
  header.State = 0;
  return static_cast<uint8_t>(0 - Sum8(reinterpret_cast<const uint8_t*>(&header), sizeof(header)));
}

// Reads the sections in bytes[base + from, base + end), offsets counted from base; messages
// call the span "the <container>" and its offsets "<container> offset 0x...".
std::vector<FfsSection> ParseSections(const std::vector<uint8_t>& bytes, uint64_t base,
                                      uint32_t from, uint32_t end, const std::string& what,
                                      const std::string& container) {
  std::vector<FfsSection> sections;
  uint32_t at = from;
  while (at < end) {
    const std::string offset = container + " offset " + Hex(at);
    if (end - at < kFfsSectionHeaderSize) {
      throw FormatError(what + ": section header at " + offset + " runs past the end of the " +
                        container);
    }
    const FfsSectionHeader header =
        detail::ReadAt<FfsSectionHeader>(bytes, base + at, "section header");
    const uint32_t size = FfsSize(header.Size);
    const std::string where = what + ": section of type " + Hex(header.Type) + " at " + offset;
    if (size == kFfsMaxSize)
      throw FormatError(where + " has an extended size, which is not supported");
    if (size < kFfsSectionHeaderSize)
      throw FormatError(where + ": size " + Hex(size) + " is smaller than 4");
    if (size > end - at) {
      throw FormatError(where + ": size " + Hex(size) + " runs past the end of the " + container);
    }
    sections.push_back({header.Type, at, size});
    at = AlignUp(at + size, kFfsSectionAlignment);
  }
  return sections;
}

}  // namespace

// The expression options.depex names, as the dependency section holds it.
std::vector<uint8_t> DependencyExpression(const PeimFileOptions& options) {
  if (options.depex == Depex::kKept) return options.depexExpression;
  if (options.depex == Depex::kTrue) return {kDepexTrue, kDepexEnd};
  std::vector<uint8_t> body{kDepexPush};
  const Guid& ppi = options.depex == Depex::kPpi ? options.depexPpi : kReadOnlyVariablePpiGuid;
  const auto* guid = reinterpret_cast<const uint8_t*>(&ppi);
  body.insert(body.end(), guid, guid + sizeof(Guid));
  body.push_back(kDepexEnd);
  return body;
}

// Appends a section on the next 4-byte boundary (see Ffs.h).
void AppendSection(std::vector<uint8_t>& data, uint8_t type, const std::vector<uint8_t>& body) {
  data.resize(AlignUp(static_cast<uint32_t>(data.size()), kFfsSectionAlignment), 0);
  const uint64_t size = uint64_t{kFfsSectionHeaderSize} + body.size();
  if (size > kFfsMaxSize) {
    throw FormatError("section of type " + Hex(type) + " would be " + Hex(size) +
                      " bytes, more than a 24-bit size holds");
  }
  FfsSectionHeader header{};
  StoreFfsSize(header.Size, static_cast<uint32_t>(size));
  header.Type = type;
  const auto* raw = reinterpret_cast<const uint8_t*>(&header);
  data.insert(data.end(), raw, raw + sizeof(header));
  data.insert(data.end(), body.begin(), body.end());
}

void StoreFfsSize(uint8_t (&size)[3], uint32_t value) {
  size[0] = static_cast<uint8_t>(value);
  size[1] = static_cast<uint8_t>(value >> 8);
  size[2] = static_cast<uint8_t>(value >> 16);
}

// Returns the alignment in bytes encoded in attributes bits 5:3.
uint32_t FfsDataAlignment(uint8_t attributes) {
  return kAlignments[(attributes & kFfsAttributeAlignmentMask) >> kFfsAttributeAlignmentShift];
}

// Returns the attribute bits encoding alignment, or throws FormatError when none does.
uint8_t FfsAlignmentAttribute(uint32_t alignment) {
  for (uint8_t i = 0; i < 8; ++i) {
    if (kAlignments[i] == alignment) return static_cast<uint8_t>(i << kFfsAttributeAlignmentShift);
  }
  throw FormatError("data alignment " + std::to_string(alignment) +
                    " is not one a file can declare (8, 16, 128, 512, 1024, 4096, 32768 or 65536)");
}

// Returns the value of a u24 size field.
uint32_t FfsSize(const uint8_t (&size)[3]) {
  return uint32_t{size[0]} | uint32_t{size[1]} << 8 | uint32_t{size[2]} << 16;
}

// The state bits once erased flash's ones are cleared.
constexpr uint8_t kStateHeaderConstruction = 0x01;
constexpr uint8_t kStateHeaderValid = 0x02;
constexpr uint8_t kStateDataValid = 0x04;
constexpr uint8_t kStateMarkedForUpdate = 0x08;
constexpr uint8_t kStateDeleted = 0x10;
constexpr uint8_t kStateWritten = kStateHeaderConstruction | kStateHeaderValid | kStateDataValid;

// Reads the state by its highest bit, the written bits all set below it.
FfsState StateOf(uint8_t state) {
  const uint8_t bits = static_cast<uint8_t>(~state);
  if ((bits & kStateWritten) != kStateWritten) return FfsState::kOther;
  const uint8_t above = bits & static_cast<uint8_t>(~kStateWritten);
  if (above == 0) return FfsState::kValid;
  if (above == kStateMarkedForUpdate) return FfsState::kMarkedForUpdate;
  if ((above & ~(kStateMarkedForUpdate | kStateDeleted)) == 0) return FfsState::kDeleted;
  return FfsState::kOther;
}

const char* StateName(FfsState state) {
  switch (state) {
    case FfsState::kValid:
      return "valid";
    case FfsState::kMarkedForUpdate:
      return "marked for update";
    case FfsState::kDeleted:
      return "deleted";
    default:
      return "not valid";
  }
}

std::string DescribeFile(const Guid& name, uint64_t offset) {
  return "file " + GuidText(name) + " at offset " + Hex(offset);
}

// Builds a file with a data checksum and State valid around data (see Ffs.h).
std::vector<uint8_t> BuildFfsFile(const Guid& name, uint8_t type, uint32_t dataAlignment,
                                  const std::vector<uint8_t>& data) {
  const uint64_t size = uint64_t{kFfsFileHeaderSize} + data.size();
  if (size > kFfsMaxSize) {
    throw FormatError("file " + GuidText(name) + " would be " + Hex(size) +
                      " bytes, more than a 24-bit size holds");
  }
  FfsFileHeader header{};
  header.Name = name;
  header.Type = type;
  header.Attributes = kFfsAttributeChecksum | FfsAlignmentAttribute(dataAlignment);
  StoreFfsSize(header.Size, static_cast<uint32_t>(size));
  header.State = kFfsStateValid;
  std::vector<uint8_t> file(sizeof(header));
  std::memcpy(file.data(), &header, sizeof(header));
  file.insert(file.end(), data.begin(), data.end());
  SealFfsFile(file, 0);
  return file;
}

// Builds a PEIM file (see Ffs.h).
std::vector<uint8_t> BuildPeimFile(const TeImage& te, const PeimFileOptions& options) {
  if (options.name.empty()) throw FormatError("module name is empty");
  std::vector<uint8_t> data;
  const std::vector<uint8_t> depex = DependencyExpression(options);
  if (!depex.empty()) AppendSection(data, kSectionPeiDepex, depex);
  // Pad so that the TE section's data (after its 4-byte header) starts on a 32-byte boundary.
  const uint32_t next = AlignUp(static_cast<uint32_t>(data.size()), kFfsSectionAlignment);
  const uint32_t gap = (kTeHeaderAlignment - (next + kFfsSectionHeaderSize) % kTeHeaderAlignment) %
                       kTeHeaderAlignment;
  if (gap != 0)
    AppendSection(data, kSectionRaw, std::vector<uint8_t>(gap - kFfsSectionHeaderSize, 0));
  AppendSection(data, kSectionTe, te.Bytes());
  AppendSection(data, kSectionUserInterface, Utf16(options.name, "module name"));
  std::vector<uint8_t> version{static_cast<uint8_t>(options.build),
                               static_cast<uint8_t>(options.build >> 8)};
  const std::vector<uint8_t> text = Utf16(options.version, "version");
  version.insert(version.end(), text.begin(), text.end());
  AppendSection(data, kSectionVersion, version);
  return BuildFfsFile(options.fileName, kFfsTypePeim, kPeimDataAlignment, data);
}

// Refuses a file that is not a PEIM file (see Ffs.h).
void CheckPeimFile(const FfsFile& file, const std::string& what) {
  if (file.Header.Type != kFfsTypePeim) {
    throw FormatError(what + ": type " + Hex(file.Header.Type) + " is not that of a PEIM file (" +
                      Hex(kFfsTypePeim) + ")");
  }
}

// Takes a PEIM file apart into its TE image and file options (see Ffs.h).
PeimParts ReadPeimFile(const std::vector<uint8_t>& bytes) {
  const FfsFile file = ParseWholeFfsFile(bytes);
  const std::string what = DescribeFile(file.Header.Name, 0);
  CheckPeimFile(file, what);
  PeimFileOptions options;
  options.fileName = file.Header.Name;
  options.depex = Depex::kKept;
  std::optional<TeImage> te;
  for (const FfsSection& s : ParseFfsSections(bytes, file)) {
    const auto body = bytes.begin() + s.DataOffset();
    const std::string section = what + ": section at file offset " + Hex(s.Offset);
    if (s.Type == kSectionTe && !te) {
      try {
        te = TeImage::Parse(std::vector<uint8_t>(body, body + s.DataSize()));
      } catch (const FormatError& e) {
        throw FormatError(section + ": TE image: " + e.what());
      }
    } else if (s.Type == kSectionPeiDepex) {
      options.depexExpression.assign(body, body + s.DataSize());
    } else if (s.Type == kSectionUserInterface) {
      options.name = Ascii(bytes, s.DataOffset(), s.Offset + s.Size, section + ": name");
    } else if (s.Type == kSectionVersion && s.DataSize() >= 2) {
      options.build = static_cast<uint16_t>(body[0] | body[1] << 8);
      options.version = Ascii(bytes, s.DataOffset() + 2, s.Offset + s.Size, section + ": version");
    }
  }
  if (!te) throw FormatError(what + " has no TE section");
  return {*te, options};
}

// Sets the data checksum (when the attribute asks for one) and then the header checksum.
void SealFfsFile(std::vector<uint8_t>& bytes, uint64_t offset) {
  FfsFileHeader header = detail::ReadAt<FfsFileHeader>(bytes, offset, "file header");
  const uint32_t size = FfsSize(header.Size);
  if (size < kFfsFileHeaderSize || !InBounds(bytes.size(), offset, size)) {
    throw FormatError(DescribeFile(header.Name, offset) + ": size " + Hex(size) +
                      " does not fit its buffer");
  }
  header.FileChecksum =
      (header.Attributes & kFfsAttributeChecksum)
          ? static_cast<uint8_t>(
                0 - Sum8(bytes.data() + offset + kFfsFileHeaderSize, size - kFfsFileHeaderSize))
          : kFfsNoDataChecksum;
  header.HeaderChecksum = HeaderChecksum(header);
  std::memcpy(bytes.data() + offset, &header, sizeof(header));
}

// Reads and checks one file (see Ffs.h).
FfsFile ParseFfsFile(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t limit) {
  if (limit > bytes.size() || offset > limit || limit - offset < kFfsFileHeaderSize) {
    throw FormatError("file header at offset " + Hex(offset) + " runs past the end (" + Hex(limit) +
                      ")");
  }
  FfsFile file{};
  file.Header = detail::ReadAt<FfsFileHeader>(bytes, offset, "file header");
  file.Offset = offset;
  file.Size = FfsSize(file.Header.Size);
  const std::string what = DescribeFile(file.Header.Name, offset);
  if (file.Size < kFfsFileHeaderSize) {
    throw FormatError(what + ": size " + Hex(file.Size) + " is smaller than its 24-byte header");
  }
  if (file.Size > limit - offset) {
    throw FormatError(what + ": size " + Hex(file.Size) + " runs past the end (" + Hex(limit) +
                      ")");
  }
  const uint8_t headerSum = HeaderChecksum(file.Header);
  if (file.Header.HeaderChecksum != headerSum) {
    throw FormatError(what + ": bad header checksum " + Hex(file.Header.HeaderChecksum) +
                      " (expected " + Hex(headerSum) + ")");
  }
  const FfsState state = file.State();
  if (state == FfsState::kOther) {
    throw FormatError(what + ": state " + Hex(file.Header.State) + " is not that of a valid (" +
                      Hex(kFfsStateValid) + "), marked-for-update (" +
                      Hex(kFfsStateMarkedForUpdate) + ") or deleted (" + Hex(kFfsStateDeleted) +
                      ") file");
  }
  if (state == FfsState::kDeleted) return file;  // its data is never read again
  const uint8_t* data = bytes.data() + file.DataOffset();
  const uint32_t dataSize = file.Size - kFfsFileHeaderSize;
  if (file.Header.Attributes & kFfsAttributeChecksum) {
    const uint8_t sum = Sum8(data, dataSize) + file.Header.FileChecksum;
    if (sum != 0) {
      throw FormatError(what + ": bad data checksum " + Hex(file.Header.FileChecksum) +
                        " (the data sums to " +
                        Hex(static_cast<uint8_t>(sum - file.Header.FileChecksum)) + ")");
    }
  } else if (file.Header.FileChecksum != kFfsNoDataChecksum) {
    throw FormatError(what + ": data checksum " + Hex(file.Header.FileChecksum) +
                      " should be 0xAA for a file without a data checksum");
  }
  return file;
}

// Reads one file that fills bytes; throws FormatError when its size says otherwise.
FfsFile ParseWholeFfsFile(const std::vector<uint8_t>& bytes) {
  const FfsFile file = ParseFfsFile(bytes, 0, bytes.size());
  if (file.Size != bytes.size()) {
    throw FormatError(DescribeFile(file.Header.Name, 0) + ": size " + Hex(file.Size) +
                      " is not the input's " + Hex(bytes.size()) + " bytes (one file per input)");
  }
  return file;
}

// Reads the sections of a file (see Ffs.h).
std::vector<FfsSection> ParseFfsSections(const std::vector<uint8_t>& bytes, const FfsFile& file) {
  const uint8_t type = file.Header.Type;
  if (type == kFfsTypeRaw || type == kFfsTypePad || type >= kFfsTypeFirstWithoutSections) return {};
  return ParseSections(bytes, file.Offset, kFfsFileHeaderSize, file.Size,
                       DescribeFile(file.Header.Name, file.Offset), "file");
}

// Reads the sections that fill bytes (see Ffs.h).
std::vector<FfsSection> ParseSectionStream(const std::vector<uint8_t>& bytes,
                                           const std::string& what) {
  if (bytes.size() > 0xFFFFFFFFu) throw FormatError(what + ": larger than 4 GiB");
  return ParseSections(bytes, 0, 0, static_cast<uint32_t>(bytes.size()), what, "data");
}

// Returns the first section of type, after checking every section of the file.
std::optional<FfsSection> FindFfsSection(const std::vector<uint8_t>& bytes, const FfsFile& file,
                                         uint8_t type) {
  for (const FfsSection& section : ParseFfsSections(bytes, file)) {
    if (section.Type == type) return section;
  }
  return std::nullopt;
}

}  // namespace image
