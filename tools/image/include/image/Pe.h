// PE32 image headers, read only as far as finding where an image in a volume was rebased to.
#pragma once

#include <cstddef>
#include <cstdint>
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

constexpr uint16_t kDosMagic = 0x5A4D;         // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kPe32Magic = 0x10B;

// Returns the ImageBase of the PE32 image in bytes[offset, offset + size): the address its
// first byte (RVA 0) was linked or rebased for. Throws FormatError naming the fault.
uint32_t Pe32ImageBase(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size);

// Returns the machine of the PE image (PE32 or PE32+) in bytes[offset, offset + size), from its
// file header. Throws FormatError naming the fault.
uint16_t PeMachine(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size);

}  // namespace image
