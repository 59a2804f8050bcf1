// PE32 image headers: written for the module's PE32 image (ElfToPe32), and read as far as
// finding where an image in a volume was rebased to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace image {

// The MS-DOS stub header every PE file starts with; only its magic and the offset of the PE
// headers matter.
struct __attribute__((packed)) DosHeader {
  uint16_t Magic;  // "MZ"
  uint8_t Stub[58];
  uint32_t PeHeaderOffset;
};
static_assert(sizeof(DosHeader) == 64);
static_assert(offsetof(DosHeader, PeHeaderOffset) == 0x3C);

// The "PE\0\0" signature and the COFF file header, at DosHeader::PeHeaderOffset.
struct __attribute__((packed)) PeFileHeader {
  uint32_t Signature;
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(PeFileHeader) == 24);
static_assert(offsetof(PeFileHeader, SizeOfOptionalHeader) == 0x14);

// The PE32 optional header up to its data directories, right after PeFileHeader.
struct __attribute__((packed)) PeOptionalHeader32 {
  uint16_t Magic;  // 0x10B
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint32_t BaseOfData;
  uint32_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint32_t SizeOfStackReserve;
  uint32_t SizeOfStackCommit;
  uint32_t SizeOfHeapReserve;
  uint32_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
};
static_assert(sizeof(PeOptionalHeader32) == 96);
static_assert(offsetof(PeOptionalHeader32, ImageBase) == 28);
static_assert(offsetof(PeOptionalHeader32, SizeOfImage) == 56);
static_assert(offsetof(PeOptionalHeader32, NumberOfRvaAndSizes) == 92);

// One entry of the data directories that follow PeOptionalHeader32.
struct __attribute__((packed)) PeDataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
static_assert(sizeof(PeDataDirectory) == 8);

constexpr uint16_t kDosMagic = 0x5A4D;         // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kPe32Magic = 0x10B;

// Data directory indices.
constexpr uint32_t kPeImportDirectory = 1;
constexpr uint32_t kPeBaseRelocationDirectory = 5;
constexpr uint32_t kPeDebugDirectory = 6;

// File header characteristics: an executable image, line numbers and local symbols stripped,
// a 32-bit machine. The relocations are kept (0x0001 would say they were stripped).
constexpr uint16_t kPeFileExecutableImage = 0x0002;
constexpr uint16_t kPeFileLineNumbersStripped = 0x0004;
constexpr uint16_t kPeFileLocalSymbolsStripped = 0x0008;
constexpr uint16_t kPeFile32BitMachine = 0x0100;

// One entry of the debug directory.
struct __attribute__((packed)) PeDebugDirectoryEntry {
  uint32_t Characteristics;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint32_t Type;
  uint32_t SizeOfData;
  uint32_t AddressOfRawData;  // RVA of the data
  uint32_t PointerToRawData;  // file offset of the data
};
static_assert(sizeof(PeDebugDirectoryEntry) == 28);
static_assert(offsetof(PeDebugDirectoryEntry, Type) == 12);
static_assert(offsetof(PeDebugDirectoryEntry, AddressOfRawData) == 20);

constexpr uint32_t kPeDebugTypeCodeView = 2;

// The CodeView record of the older form ("NB10"): after these 16 bytes, the name of the
// image's symbol file, NUL-terminated. A PEI foundation's load log prints that name's last
// path component, its extension replaced by ".efi".
struct __attribute__((packed)) CodeViewNb10 {
  uint32_t Signature;  // "NB10"
  uint32_t Offset;
  uint32_t TimeDateStamp;
  uint32_t Age;
};
static_assert(sizeof(CodeViewNb10) == 16);
constexpr uint32_t kCodeViewNb10Signature = 0x3031424E;  // "NB10"

// The PE32 images ElfToPe32 writes carry ten data directories (up to the debug directory's
// and three more, the base relocations' and the debug directory's set) and have one section:
// their headers end at 0x40 + 24 + 96 + 10 * 8 + 40 = 0x130, an odd multiple of 16 (with seven
// directories they would end off 16 bytes, with eight on a multiple of 32). The section starts
// right there, so that, as in the TE image of ElfToTe, it follows the TE header and its
// section header directly in the TE a firmware build makes of the PE32 image (StrippedSize
// 0x108), and that TE runs unrelocated where ElfToTe's does: its RVAs ask for no more than
// the 16-byte alignment of ours.
constexpr uint32_t kPeDirectoryCount = 10;
// Section and file alignment: equal, so that the section's file offset is its RVA; 16, the
// largest that divides the section's RVA.
constexpr uint32_t kPeSectionAlignment = 16;

// Converts the linked ELF32 module (see module/module.ld) to a PE32 image that a firmware
// build takes as a PEIM and converts to TE itself: the MS-DOS header with the PE headers right
// after it at 0x40, kPeDirectoryCount data directories and one section header; then one
// section, ".text" (kCharacteristicsImage), right after the headers at the same RVA and file
// offset, holding every allocated ELF section at its distance from the first one, then the
// base relocation blocks (every R_386_32 site as a HIGHLOW entry) on the next 4-byte boundary,
// as the TE image of ElfToTe holds them, then, on the next 4-byte boundary, the debug
// directory: one CodeView entry whose NB10 record names symbolFile (the linked ELF's file
// name), so that the foundation's load log names the module. ImageBase is chosen so that every byte keeps the
// address it was linked for; the subsystem is that of a PEI module (boot-service driver), there
// is no import directory and the section is not writable. Refuses what ElfToTe refuses, an ELF
// whose first section is not on kPeSectionAlignment, and one whose first section lies too low
// for ImageBase to stay at or above 0.
std::vector<uint8_t> ElfToPe32(const std::vector<uint8_t>& elf, const std::string& symbolFile);

// Returns the ImageBase of the PE32 image in bytes[offset, offset + size): the address its
// first byte (RVA 0) was linked or rebased for. Throws FormatError naming the fault.
uint32_t Pe32ImageBase(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size);

// Returns the machine of the PE image (PE32 or PE32+) in bytes[offset, offset + size), from its
// file header. Throws FormatError naming the fault.
uint16_t PeMachine(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size);

// The PE/COFF machine number of x64 images (IA-32's, kMachineIa32, is in Te.h).
constexpr uint16_t kMachineX64 = 0x8664;

// The processor a PE/COFF machine number stands for: "IA-32", "x64", "ARM", "AArch64", ...,
// or "an unknown machine".
std::string MachineName(uint16_t machine);

}  // namespace image
