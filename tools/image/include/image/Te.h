// TE (terse executable) images: the on-disk records, a bounds-checked reader,
// relocation for a load address, and conversion from the linked ELF32 module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/Error.h"

namespace image {

struct __attribute__((packed)) TeHeader {
  uint16_t Signature;  // 0x5A56 "VZ"
  uint16_t Machine;    // 0x014C IA-32
  uint8_t NumberOfSections;
  uint8_t Subsystem;
  uint16_t StrippedSize;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t BaseRelocationRva;
  uint32_t BaseRelocationSize;
  uint32_t DebugRva;
  uint32_t DebugSize;
};
static_assert(sizeof(TeHeader) == 40);

struct __attribute__((packed)) SectionHeader {
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40);

constexpr uint16_t kTeSignature = 0x5A56;
constexpr uint16_t kMachineIa32 = 0x014C;
constexpr uint8_t kSubsystemBootServiceDriver = 11;
constexpr uint32_t kTeHeaderSize = sizeof(TeHeader);
constexpr uint32_t kSectionHeaderSize = sizeof(SectionHeader);
// Section and file alignment of the TE images ElfToTe writes: the one section starts on it
// and its data in the file is a multiple of it (module/module.ld places .text on it). An
// image that runs in place needs only file offsets equal to RVAs; 4 keeps every u32 of the
// relocation blocks aligned.
constexpr uint32_t kTeSectionAlignment = 4;
// Boundary on which FFS files and volumes place a TE header. Stricter than the images need:
// any multiple of kTeSectionAlignment keeps their section on its alignment in memory.
constexpr uint32_t kTeHeaderAlignment = 32;
static_assert(kTeHeaderAlignment % kTeSectionAlignment == 0);
// PE/COFF loaders accept at most 96 sections; Parse rejects more.
constexpr uint32_t kMaxSections = 96;

// Section characteristics bits.
constexpr uint32_t kScnContainsCode = 0x00000020;
constexpr uint32_t kScnContainsInitializedData = 0x00000040;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemRead = 0x40000000;
// The characteristics of the one section ElfToTe writes: code and read-only data together,
// executable and readable, never writable.
constexpr uint32_t kCharacteristicsImage =
    kScnContainsCode | kScnContainsInitializedData | kScnMemExecute | kScnMemRead;

// PE base-relocation entry types (entry = type << 12 | page offset).
constexpr uint16_t kRelocAbsolute = 0;  // padding
constexpr uint16_t kRelocHighLow = 3;   // add the load delta to the u32 at the site
constexpr uint32_t kRelocPageSize = 0x1000;
constexpr uint32_t kRelocBlockHeaderSize = 8;  // u32 PageRVA, u32 BlockSize

// A section header's name as a string (up to 8 characters, NUL padding dropped,
// non-printable bytes shown as '?').
std::string SectionName(const SectionHeader& section);

// A parsed TE image. Parse() validates everything later calls rely on: header size and
// signature, machine, section headers and section data inside the file, section data at
// the execute-in-place offset (RVA - StrippedSize + 40), entry point inside a section,
// and every base-relocation block and HIGHLOW site inside the image. Only relocation
// types 0 (padding) and 3 (HIGHLOW) are accepted.
class TeImage {
 public:
  static TeImage Parse(std::vector<uint8_t> bytes);

  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  const TeHeader& Header() const { return header_; }
  const std::vector<SectionHeader>& Sections() const { return sections_; }
  uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }

  // File offset of an RVA: RVA - StrippedSize + 40.
  uint32_t FileOffset(uint32_t rva) const;
  // Address of RVA 0 when the TE header is placed at teAddress.
  uint32_t RvaZeroAddress(uint32_t teAddress) const;
  // Entry point address when the TE header is placed at teAddress.
  uint32_t EntryAddress(uint32_t teAddress) const;
  // Address of the TE header where the image runs unrelocated: ImageBase + StrippedSize - 40.
  uint32_t LinkedAddress() const;
  // Load delta for placing the TE header at teAddress: RvaZeroAddress - ImageBase.
  uint32_t RelocationDelta(uint32_t teAddress) const;
  // The boundary the TE header's address must keep so that every section lies on the alignment
  // its RVA shows: the largest power of two dividing every section's RVA, at most
  // kTeHeaderAlignment (the boundary firmware files give a TE header).
  uint32_t PlacementAlignment() const;
  // Throws FormatError unless the image can run unrelocated with its TE header at teAddress:
  // not 0, RVA 0 not below address 0, the address on PlacementAlignment, the whole image
  // below 4 GiB.
  void CheckPlacement(uint64_t teAddress) const;
  // RVAs of every HIGHLOW relocation site, in table order.
  const std::vector<uint32_t>& HighLowSites() const { return sites_; }

  // The image bytes as a loader leaves them with the TE header at teAddress: every HIGHLOW
  // site adjusted by the load delta. ImageBase in the header is left as linked.
  std::vector<uint8_t> Relocated(uint32_t teAddress) const;
  // The image rebased to run unrelocated with its TE header at teAddress: sites adjusted and
  // ImageBase set to RvaZeroAddress(teAddress).
  TeImage Rebased(uint32_t teAddress) const;

 private:
  std::vector<uint8_t> bytes_;
  TeHeader header_{};
  std::vector<SectionHeader> sections_;
  std::vector<uint32_t> sites_;
};

// Converts the linked ELF32 module (see module/module.ld) to a TE image with one section,
// ".text" (kCharacteristicsImage), that starts at the lowest allocated ELF section and holds
// every allocated ELF section at its RVA (address - __ImageBase; gaps zero), then the base
// relocation blocks: the R_386_32 relocations kept by the linker's --emit-relocs as HIGHLOW
// entries, at the next 4-byte boundary after the last ELF section. The section's data starts
// right after the TE header and its section header, on kTeSectionAlignment; StrippedSize is
// chosen so that its TE file offset equals RVA - StrippedSize + 40, and the file ends with
// the section's data rounded up to kTeSectionAlignment. Rejects writable or data-less
// sections, overlapping sections, a first section off kTeSectionAlignment, an entry point
// outside every section, undefined symbols, and relocation types other than
// R_386_32 / R_386_PC32 / R_386_PLT32.
std::vector<uint8_t> ElfToTe(const std::vector<uint8_t>& elf);

// The most ReadFile reads unless told otherwise: far above any firmware image, ELF or TE image
// this side handles, and far below what a hostile /dev/zero-like file would cost.
constexpr uint64_t kMaxInputFileBytes = 64ull << 20;

// Whole-file reading and writing; a failure throws FormatError whose message starts with the
// path. ReadFile reads regular files of at most limit bytes only. WriteFile replaces path
// atomically and durably (the data synced before the rename, the directory after it), keeps the
// permissions of the file it replaces (a new file gets 0666 less the umask), and refuses (as
// CheckOutputPath does) a path that exists and is not a regular file: a directory, a device
// node, a FIFO, a socket or a symbolic link is never replaced.
std::vector<uint8_t> ReadFile(const std::string& path, uint64_t limit = kMaxInputFileBytes);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
void CheckOutputPath(const std::string& path);

// Makes a new folder of mode 0700 named `prefix`-XXXXXX (mkdtemp's six random characters) in
// the temporary folder, $TMPDIR or else /tmp, and returns its path. Throws FormatError naming
// TMPDIR and the reason when no folder can be made there (missing, not a folder, not writable).
std::string MakeTemporaryFolder(const std::string& prefix);

}  // namespace image
