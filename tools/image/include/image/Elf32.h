// ELF32 on-disk records used by the ELF-to-TE conversion (little-endian IA-32 only), and a
// reader of a linked file's allocated sections.
// Our own definitions from the System V ABI tables; offsets and sizes pinned below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace image::elf {

struct __attribute__((packed)) Elf32Header {
  uint8_t Ident[16];
  uint16_t Type;
  uint16_t Machine;
  uint32_t Version;
  uint32_t Entry;
  uint32_t ProgramHeaderOffset;
  uint32_t SectionHeaderOffset;
  uint32_t Flags;
  uint16_t HeaderSize;
  uint16_t ProgramHeaderEntrySize;
  uint16_t ProgramHeaderCount;
  uint16_t SectionHeaderEntrySize;
  uint16_t SectionHeaderCount;
  uint16_t SectionNameTableIndex;
};
static_assert(sizeof(Elf32Header) == 52);
static_assert(offsetof(Elf32Header, Entry) == 0x18);
static_assert(offsetof(Elf32Header, SectionHeaderOffset) == 0x20);
static_assert(offsetof(Elf32Header, SectionHeaderEntrySize) == 0x2E);
static_assert(offsetof(Elf32Header, SectionNameTableIndex) == 0x32);

struct __attribute__((packed)) Elf32SectionHeader {
  uint32_t Name;  // offset into the section-name string table
  uint32_t Type;
  uint32_t Flags;
  uint32_t Address;
  uint32_t Offset;
  uint32_t Size;
  uint32_t Link;
  uint32_t Info;
  uint32_t AddressAlign;
  uint32_t EntrySize;
};
static_assert(sizeof(Elf32SectionHeader) == 40);
static_assert(offsetof(Elf32SectionHeader, Flags) == 0x08);
static_assert(offsetof(Elf32SectionHeader, Info) == 0x1C);

struct __attribute__((packed)) Elf32Symbol {
  uint32_t Name;
  uint32_t Value;
  uint32_t Size;
  uint8_t Info;
  uint8_t Other;
  uint16_t SectionIndex;
};
static_assert(sizeof(Elf32Symbol) == 16);
static_assert(offsetof(Elf32Symbol, SectionIndex) == 0x0E);

struct __attribute__((packed)) Elf32Rel {
  uint32_t Offset;  // final virtual address of the site in an executable
  uint32_t Info;    // symbol index << 8 | type
};
static_assert(sizeof(Elf32Rel) == 8);

// e_ident
constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr size_t kIdentClass = 4;
constexpr size_t kIdentData = 5;
constexpr uint8_t kClass32 = 1;
constexpr uint8_t kData2Lsb = 1;

// e_type, e_machine
constexpr uint16_t kTypeExec = 2;
constexpr uint16_t kMachine386 = 3;

// sh_type
constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtStrtab = 3;
constexpr uint32_t kShtRela = 4;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShtRel = 9;

// sh_flags
constexpr uint32_t kShfWrite = 0x1;
constexpr uint32_t kShfAlloc = 0x2;
constexpr uint32_t kShfExecInstr = 0x4;

// special section indices
constexpr uint16_t kShnUndef = 0;
constexpr uint16_t kShnLoReserve = 0xFF00;

// i386 relocation types
constexpr uint32_t kR386None = 0;
constexpr uint32_t kR386_32 = 1;
constexpr uint32_t kR386Pc32 = 2;
constexpr uint32_t kR386Plt32 = 4;

// Name of an i386 relocation type for messages ("R_386_GOTOFF", or "type 42").
const char* RelocationTypeName(uint32_t type);

// One section that a linked ELF32 file places in memory (SHF_ALLOC).
struct AllocatedSection {
  std::string name;
  uint32_t address;
  uint32_t size;
  bool code;  // SHF_EXECINSTR
};

// Returns the non-empty allocated sections of a linked ELF32 file (EM_386, ET_EXEC), in
// address order. Throws image::FormatError for a malformed file.
std::vector<AllocatedSection> AllocatedSections(const std::vector<uint8_t>& elf);

}  // namespace image::elf
