// The linked ELF32 module as both image writers (TE and PE32) take it: its allocated sections
// at their RVAs, its entry point and its absolute relocation sites, checked once (private to
// the image library).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace image::detail {

// One allocated ELF section, its bytes and where it lies relative to __ImageBase.
struct PlacedSection {
  std::string name;
  uint32_t rva;
  std::vector<uint8_t> bytes;
  bool code;  // SHF_EXECINSTR
};

struct LinkedImage {
  uint32_t imageBase;                   // __ImageBase, the address of RVA 0
  std::vector<PlacedSection> sections;  // in RVA order, none overlapping its predecessor
  std::vector<uint32_t> sites;          // RVA of every R_386_32 site, sorted
  uint32_t entry;                       // RVA of the entry point, inside a section
  uint32_t baseOfCode;                  // RVA of .text, or of the first code section

  uint32_t FirstRva() const { return sections.front().rva; }
  // RVA just past the last section's bytes.
  uint64_t DataEnd() const;
  // RVA of the first section that is not code, or 0 when every section is code.
  uint32_t BaseOfData() const;
};

// Largest image the writers produce (far above any PEIM; keeps a hostile ELF from asking for
// gigabytes).
constexpr uint64_t kMaxImageSize = 64ull << 20;

// The relocation blocks follow the last ELF section on this boundary, the one their u32 fields
// need.
constexpr uint32_t kRelocationAlignment = 4;

// Reads the linked ELF32 module (see module/module.ld): __ImageBase from .symtab, the
// allocated sections (read-only, with data, not overlapping, the first on
// kTeSectionAlignment), the R_386_32 sites (R_386_PC32 and R_386_PLT32 need none; other types
// and relocations against undefined symbols are refused) and the entry point inside a section.
// Throws FormatError naming the fault.
LinkedImage ReadLinkedElf(const std::vector<uint8_t>& elf);

// PE base-relocation blocks for sorted sites shifted by rvaShift: one per 4 KiB page, HIGHLOW
// entries, each block padded to a multiple of 4 bytes with a type-0 entry.
std::vector<uint8_t> BuildRelocationBlocks(const std::vector<uint32_t>& sites, uint32_t rvaShift);

// Copies every section's bytes into out, the first at outOffset and each other one at its
// distance from the first (gaps are left as they are).
void CopySections(const LinkedImage& image, uint32_t outOffset, std::vector<uint8_t>& out);

}  // namespace image::detail
