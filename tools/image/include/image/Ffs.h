// Firmware files (FFS): the file and section records, checksums, the writer of PEIM files,
// and bounds-checked readers of files and their sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/Guid.h"
#include "image/Guids.h"
#include "image/Te.h"

namespace image {

struct __attribute__((packed)) FfsFileHeader {
  Guid Name;
  uint8_t HeaderChecksum;  // makes the 8-bit sum of the header zero (State, FileChecksum as 0)
  uint8_t
      FileChecksum;  // makes the 8-bit sum of the data zero, or 0xAA without kFfsAttributeChecksum
  uint8_t Type;
  uint8_t Attributes;
  uint8_t Size[3];  // the whole file, header included
  uint8_t State;
};
static_assert(sizeof(FfsFileHeader) == 24);
static_assert(offsetof(FfsFileHeader, HeaderChecksum) == 0x10);
static_assert(offsetof(FfsFileHeader, FileChecksum) == 0x11);
static_assert(offsetof(FfsFileHeader, Type) == 0x12);
static_assert(offsetof(FfsFileHeader, Attributes) == 0x13);
static_assert(offsetof(FfsFileHeader, Size) == 0x14);
static_assert(offsetof(FfsFileHeader, State) == 0x17);

struct __attribute__((packed)) FfsSectionHeader {
  uint8_t Size[3];  // the whole section, header included
  uint8_t Type;
};
static_assert(sizeof(FfsSectionHeader) == 4);
static_assert(offsetof(FfsSectionHeader, Type) == 3);

// A GUID-defined section: the GUID names how its data is encoded (compressed, say).
struct __attribute__((packed)) GuidDefinedSectionHeader {
  FfsSectionHeader Common;
  Guid Definition;
  uint16_t DataOffset;  // from the section's first byte to the encoded data
  uint16_t Attributes;
};
static_assert(sizeof(GuidDefinedSectionHeader) == 24);
static_assert(offsetof(GuidDefinedSectionHeader, Definition) == 0x04);
static_assert(offsetof(GuidDefinedSectionHeader, DataOffset) == 0x14);
static_assert(offsetof(GuidDefinedSectionHeader, Attributes) == 0x16);

// A GUID-defined section whose data is covered by a CRC-32 (kCrc32SectionGuid), as the
// published PI standard's firmware-file section formats (its volume 3) lay it out.
struct __attribute__((packed)) Crc32SectionHeader {
  GuidDefinedSectionHeader Guided;
  uint32_t Crc32;  // of the data, from DataOffset to the section's end
};
static_assert(sizeof(Crc32SectionHeader) == 28);
static_assert(offsetof(Crc32SectionHeader, Crc32) == 0x18);

// A compression section: its data decodes to UncompressedLength bytes of sections (the PI
// standard's compression section, volume 3).
struct __attribute__((packed)) CompressionSectionHeader {
  FfsSectionHeader Common;
  uint32_t UncompressedLength;
  uint8_t CompressionType;
};
static_assert(sizeof(CompressionSectionHeader) == 9);
static_assert(offsetof(CompressionSectionHeader, UncompressedLength) == 0x04);
static_assert(offsetof(CompressionSectionHeader, CompressionType) == 0x08);

constexpr uint32_t kFfsFileHeaderSize = sizeof(FfsFileHeader);
constexpr uint32_t kFfsSectionHeaderSize = sizeof(FfsSectionHeader);
// Largest file or section a 24-bit size field describes.
constexpr uint32_t kFfsMaxSize = 0xFFFFFF;
// Files in a volume start on 8-byte boundaries; sections in a file on 4-byte boundaries.
constexpr uint32_t kFfsFileAlignment = 8;
constexpr uint32_t kFfsSectionAlignment = 4;

// File types. Raw files, pad files and types from 0xC0 up hold no sections.
constexpr uint8_t kFfsTypeRaw = 0x01;
constexpr uint8_t kFfsTypePeiCore = 0x04;
constexpr uint8_t kFfsTypeDxeCore = 0x05;
constexpr uint8_t kFfsTypePeim = 0x06;
constexpr uint8_t kFfsTypeVolumeImage = 0x0B;
constexpr uint8_t kFfsTypeFirstWithoutSections = 0xC0;
constexpr uint8_t kFfsTypePad = 0xF0;

// File attributes: data checksum, and the data alignment in bits 5:3.
constexpr uint8_t kFfsAttributeChecksum = 0x40;
constexpr uint8_t kFfsAttributeAlignmentShift = 3;
constexpr uint8_t kFfsAttributeAlignmentMask = 0x38;
// FileChecksum of a file without kFfsAttributeChecksum.
constexpr uint8_t kFfsNoDataChecksum = 0xAA;
// State of a valid file where erased flash reads all ones: header and data marked valid.
constexpr uint8_t kFfsStateValid = 0xF8;
// A valid file then marked for update (a new copy of it is being written), and one deleted.
constexpr uint8_t kFfsStateMarkedForUpdate = 0xF0;
constexpr uint8_t kFfsStateDeleted = 0xE8;

// What a file's State byte says, by the highest state bit set once erased flash's ones are
// cleared (the header-construction, header-valid and data-valid bits all set below it). The
// PEI core runs only valid files; it steps over files marked for update and deleted ones.
enum class FfsState { kValid, kMarkedForUpdate, kDeleted, kOther };
FfsState StateOf(uint8_t state);
// "valid", "marked for update", "deleted" or "not valid", for listings and messages.
const char* StateName(FfsState state);

// Section types.
constexpr uint8_t kSectionCompression = 0x01;
constexpr uint8_t kSectionGuidDefined = 0x02;
constexpr uint8_t kSectionPe32 = 0x10;
constexpr uint8_t kSectionTe = 0x12;
constexpr uint8_t kSectionVersion = 0x14;
constexpr uint8_t kSectionUserInterface = 0x15;
constexpr uint8_t kSectionVolumeImage = 0x17;
constexpr uint8_t kSectionRaw = 0x19;
constexpr uint8_t kSectionPeiDepex = 0x1B;

// Compression types of a compression section (PI standard, volume 3): the data as it is, or
// EFI-standard compression (which no reader here decodes).
constexpr uint8_t kNotCompressed = 0x00;
constexpr uint8_t kStandardCompression = 0x01;

// Dependency-expression opcodes.
constexpr uint8_t kDepexPush = 0x02;
constexpr uint8_t kDepexTrue = 0x06;
constexpr uint8_t kDepexEnd = 0x08;

// GUID-defined sections holding LZMA data: EE4E5898-3914-4259-9D6E-DC7BD79403CF.
constexpr Guid kLzmaSectionGuid = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
// GUID-defined sections whose data is covered by a CRC-32: FC1BCDB0-7D31-49AA-936A-A4600D9DD083
// (the PI standard's CRC32 GUIDed section, volume 3).
constexpr Guid kCrc32SectionGuid = {
    0xFC1BCDB0, 0x7D31, 0x49AA, {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83}};
// Name given to pad files: all ones, the erased value.
constexpr Guid kPadFileGuid = {
    0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// Data alignment of the PEIM file: the smallest the attribute can express that keeps the TE
// header, placed at a multiple of 32 inside the data, on kTeHeaderAlignment in flash.
constexpr uint32_t kPeimDataAlignment = 128;
static_assert(kPeimDataAlignment % kTeHeaderAlignment == 0);

// The data alignment in bytes that attributes bits 5:3 give (1 reads as 8, the file alignment).
uint32_t FfsDataAlignment(uint8_t attributes);
// The attribute bits for a data alignment of 8, 16, 128, 512, 1 KiB, 4 KiB, 32 KiB or 64 KiB;
// throws FormatError for any other value.
uint8_t FfsAlignmentAttribute(uint32_t alignment);

// The u24 size fields.
uint32_t FfsSize(const uint8_t (&size)[3]);

// Which dependency expression the PEIM file carries.
enum class Depex {
  kVariablePpi,  // PUSH the read-only variable PPI, END: dispatched once that PPI is installed
  kTrue,         // TRUE, END: dispatched at once, for a firmware without that PPI
  kPpi,          // PUSH PeimFileOptions::depexPpi, END: dispatched once that PPI is installed
  kKept,         // PeimFileOptions::depexExpression as it is (taken from a PEIM file)
};

struct PeimFileOptions {
  std::string name = "MemoryInitPolicyPei";  // user-interface section; printable ASCII
  std::string version = "1.0";               // version section string; printable ASCII
  uint16_t build = 0;                        // version section build number
  Depex depex = Depex::kVariablePpi;
  Guid depexPpi{};  // the PPI waited for with Depex::kPpi
  Guid fileName = kModuleFileGuid;
  std::vector<uint8_t> depexExpression;  // with Depex::kKept; empty: no dependency section
};

// The dependency expression of options.depex: the body of the PEIM file's dependency section,
// and the bytes of the .depex file a firmware build takes beside a binary PEIM. Empty for
// Depex::kKept with no expression.
std::vector<uint8_t> DependencyExpression(const PeimFileOptions& options);

// Returns one complete file (header, checksums, State) of type with the given data and
// data alignment; attribute kFfsAttributeChecksum is set. Throws FormatError when too large.
std::vector<uint8_t> BuildFfsFile(const Guid& name, uint8_t type, uint32_t dataAlignment,
                                  const std::vector<uint8_t>& data);

// Returns a PEIM file named options.fileName with the sections dependency, TE, user
// interface and version, in that order; a raw section is put before the TE section when needed
// so that, with the file's data at kPeimDataAlignment, the TE header lies on a 32-byte boundary.
std::vector<uint8_t> BuildPeimFile(const TeImage& te, const PeimFileOptions& options);

// A PEIM file taken apart: its TE image, and the options that give its file back through
// BuildPeimFile (its name, dependency expression as it is, user-interface name and version).
struct PeimParts {
  TeImage te;
  PeimFileOptions file;
};

// Reads bytes as exactly one PEIM file (type 0x06) with a TE section. Throws FormatError for
// another file type, no TE section, or a name or version that is not printable ASCII.
PeimParts ReadPeimFile(const std::vector<uint8_t>& bytes);

// Appends a section of type with body to data on the next 4-byte boundary (zero padding
// before it). Throws FormatError when the section is too large for its 24-bit size.
void AppendSection(std::vector<uint8_t>& data, uint8_t type, const std::vector<uint8_t>& body);

// Stores value in a u24 size field; the caller has checked it fits.
void StoreFfsSize(uint8_t (&size)[3], uint32_t value);

// A section inside a file: Offset is that of its header from the start of the file.
struct FfsSection {
  uint8_t Type;
  uint32_t Offset;
  uint32_t Size;  // header included
  uint32_t DataOffset() const { return Offset + kFfsSectionHeaderSize; }
  uint32_t DataSize() const { return Size - kFfsSectionHeaderSize; }
};

// A file inside a buffer: Offset is that of its header in the buffer.
struct FfsFile {
  FfsFileHeader Header;
  uint64_t Offset;
  uint32_t Size;
  uint64_t DataOffset() const { return Offset + kFfsFileHeaderSize; }
  uint32_t DataAlignment() const { return FfsDataAlignment(Header.Attributes); }
  FfsState State() const { return StateOf(Header.State); }
};

// Reads and checks the file at offset in bytes, which must end by limit: size, header
// checksum, State (valid, marked for update or deleted) and, but for a deleted file, the data
// checksum. Throws FormatError naming the file and the fault.
FfsFile ParseFfsFile(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t limit);

// Reads bytes as exactly one file (ParseFfsFile over all of them, its size their length).
FfsFile ParseWholeFfsFile(const std::vector<uint8_t>& bytes);

// Throws FormatError "WHAT: type 0x7 is not that of a PEIM file (0x6)" for a file of another
// type: only a PEIM file's image runs in the PEI phase.
void CheckPeimFile(const FfsFile& file, const std::string& what);

// Reads the sections of a file (sizes, 4-byte boundaries, all inside the file's data); none for
// a file type without sections. Throws FormatError naming the file, the section and the fault.
std::vector<FfsSection> ParseFfsSections(const std::vector<uint8_t>& bytes, const FfsFile& file);

// Reads bytes as a run of sections filling them, as the decoded data of an encapsulating
// section holds (offsets from bytes[0]). Throws FormatError prefixed with what.
std::vector<FfsSection> ParseSectionStream(const std::vector<uint8_t>& bytes,
                                           const std::string& what);

// The first section of type in file, if any (ParseFfsSections checks them all).
std::optional<FfsSection> FindFfsSection(const std::vector<uint8_t>& bytes, const FfsFile& file,
                                         uint8_t type);

// Recomputes the header and data checksums of the file at offset after its data was changed.
void SealFfsFile(std::vector<uint8_t>& bytes, uint64_t offset);

// "file AC0F2E15-0D7E-4054-AF60-06B574AA1245 at offset 0x48", for messages.
std::string DescribeFile(const Guid& name, uint64_t offset);

}  // namespace image
