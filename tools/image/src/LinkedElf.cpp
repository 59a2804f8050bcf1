// Reading the linked ELF32 module (module/module.ld, --emit-relocs) for the TE and PE32
// writers: its section table, allocated sections, relocation sites and entry point.
#include "LinkedElf.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "Bytes.h"
#include "image/Elf32.h"
#include "image/Te.h"

namespace image {

using detail::Hex;
using detail::InBounds;
using detail::PlacedSection;
using detail::ReadAt;

namespace elf {

// Returns the conventional name of an i386 relocation type, or "type N".
const char* RelocationTypeName(uint32_t type) {
  // The array is indexed by the relocation type number itself, so the order of the names matters;
  // it covers types 0 to 23, and type 42 lies beyond it and is matched on its own.
  static const char* const kNames[] = {
      "R_386_NONE",   "R_386_32",        "R_386_PC32",     "R_386_GOT32",    "R_386_PLT32",
      "R_386_COPY",   "R_386_GLOB_DAT",  "R_386_JMP_SLOT", "R_386_RELATIVE", "R_386_GOTOFF",
      "R_386_GOTPC",  "R_386_32PLT",     "R_386_12",       "R_386_13",       "R_386_TLS_TPOFF",
      "R_386_TLS_IE", "R_386_TLS_GOTIE", "R_386_TLS_LE",   "R_386_TLS_GD",   "R_386_TLS_LDM",
      "R_386_16",     "R_386_PC16",      "R_386_8",        "R_386_PC8"};
  if (type < sizeof(kNames) / sizeof(kNames[0])) return kNames[type];
  if (type == 42) return "R_386_GOT32X";
  return "an unknown type";
}

}  // namespace elf

namespace {

using elf::Elf32Header;
using elf::Elf32Rel;
using elf::Elf32SectionHeader;
using elf::Elf32Symbol;

// The ELF file's section table with bounds-checked access to names and contents.
class ElfFile {
 public:
  // Checks run from the identification bytes outward, each one making the next read meaningful;
  // once the constructor returns, the section table is loaded and every section with file data is
  // known to lie inside bytes.
  explicit ElfFile(const std::vector<uint8_t>& bytes) : bytes_(bytes) {
    if (bytes.size() < sizeof(Elf32Header)) {
      throw FormatError("truncated ELF header: " + std::to_string(bytes.size()) +
                        " bytes, need 52");
    }
    header_ = ReadAt<Elf32Header>(bytes, 0, "ELF header");
    if (std::memcmp(header_.Ident, elf::kElfMagic, 4) != 0)
      throw FormatError("not an ELF file (bad magic)");
    if (header_.Ident[elf::kIdentClass] != elf::kClass32) throw FormatError("not an ELF32 file");
    if (header_.Ident[elf::kIdentData] != elf::kData2Lsb)
      throw FormatError("ELF file is not little-endian");
    if (header_.Machine != elf::kMachine386) {
      throw FormatError("ELF machine " + std::to_string(header_.Machine) + " is not EM_386");
    }
    if (header_.Type != elf::kTypeExec) {
      throw FormatError("ELF type " + std::to_string(header_.Type) +
                        " is not ET_EXEC (a linked executable)");
    }
    // The ELF standard also stores 0 here when the real count is too large for the field and sits
    // in section 0, so files using that extended numbering are refused as well.
    if (header_.SectionHeaderCount == 0) throw FormatError("ELF file has no section headers");
    // The table is read below at a stride of sizeof(Elf32SectionHeader), which is right only if
    // the file uses the same entry size.
    if (header_.SectionHeaderEntrySize != sizeof(Elf32SectionHeader)) {
      throw FormatError("ELF section header size " +
                        std::to_string(header_.SectionHeaderEntrySize) + " is not 40");
    }
    if (!InBounds(bytes.size(), header_.SectionHeaderOffset,
                  uint64_t{header_.SectionHeaderCount} * sizeof(Elf32SectionHeader))) {
      throw FormatError("ELF section header table lies outside the file");
    }
    for (uint32_t i = 0; i < header_.SectionHeaderCount; ++i) {
      sections_.push_back(ReadAt<Elf32SectionHeader>(
          bytes, header_.SectionHeaderOffset + uint64_t{i} * sizeof(Elf32SectionHeader),
          "ELF section header"));
    }
    // This comes before the loop below because that loop's error message looks a name up in this
    // table. Index 0, which means no name table, normally fails here too, since section 0 has the
    // null type.
    if (header_.SectionNameTableIndex >= sections_.size() ||
        sections_[header_.SectionNameTableIndex].Type != elf::kShtStrtab) {
      throw FormatError("ELF section name table index " +
                        std::to_string(header_.SectionNameTableIndex) + " is invalid");
    }
    for (const Elf32SectionHeader& s : sections_) {
      // SHT_NOBITS sections occupy no file bytes, so their Offset and Size may point past the end
      // without harm.
      if (s.Type != elf::kShtNobits && !InBounds(bytes.size(), s.Offset, s.Size)) {
        throw FormatError("ELF section " + String(header_.SectionNameTableIndex, s.Name) +
                          " data lies outside the file");
      }
    }
  }

  const Elf32Header& Header() const { return header_; }
  const std::vector<Elf32SectionHeader>& Sections() const { return sections_; }

  // Returns the NUL-terminated string at offset in string-table section index.
  std::string String(uint32_t index, uint32_t offset) const {
    if (index >= sections_.size() || sections_[index].Type != elf::kShtStrtab) {
      throw FormatError("ELF string table index " + std::to_string(index) + " is invalid");
    }
    const Elf32SectionHeader& s = sections_[index];
    // The constructor calls this while it is still checking section bounds, so the table's own
    // bounds can't be taken for granted here.
    if (!InBounds(bytes_.size(), s.Offset, s.Size))
      throw FormatError("ELF string table lies outside the file");
    // Keeps s.Size - offset below from wrapping, and refuses every offset into an empty table.
    if (offset >= s.Size)
      throw FormatError("ELF string offset " + Hex(offset) + " lies outside its table");
    const char* begin = reinterpret_cast<const char*>(bytes_.data() + s.Offset);
    // The search stops at the table's end, so an unterminated last string is reported rather than
    // read on into whatever follows it in the file.
    const void* end = std::memchr(begin + offset, '\0', s.Size - offset);
    if (end == nullptr) throw FormatError("ELF string at " + Hex(offset) + " is not terminated");
    return std::string(begin + offset, static_cast<const char*>(end));
  }

  std::string Name(const Elf32SectionHeader& s) const {
    return String(header_.SectionNameTableIndex, s.Name);
  }

  // Returns the count of symbols in symbol-table section index and checks its shape.
  uint32_t SymbolCount(uint32_t index) const {
    if (index >= sections_.size() || sections_[index].Type != elf::kShtSymtab) {
      throw FormatError("ELF symbol table index " + std::to_string(index) + " is invalid");
    }
    // The division rounds down, so a partial entry at the end is not counted: with 16-byte
    // symbols, a Size of 100 gives 6.
    return sections_[index].Size / sizeof(Elf32Symbol);
  }

  Elf32Symbol Symbol(uint32_t table, uint32_t index) const {
    // SymbolCount also validates table, which is what makes indexing sections_ with it below
    // valid.
    if (index >= SymbolCount(table)) {
      throw FormatError("ELF symbol index " + std::to_string(index) + " lies outside .symtab");
    }
    return ReadAt<Elf32Symbol>(
        bytes_, uint64_t{sections_[table].Offset} + uint64_t{index} * sizeof(Elf32Symbol),
        "ELF symbol");
  }

  // Expects a table index that Symbol or SymbolCount has already accepted, as it indexes sections_
  // unchecked; the string table named by Link is then checked by String.
  std::string SymbolName(uint32_t table, const Elf32Symbol& sym) const {
    return String(sections_[table].Link, sym.Name);
  }

  // The pointer leads into the caller's buffer and is meaningful only for sections with file data;
  // PlaceSections refuses SHT_NOBITS before using it.
  const uint8_t* Data(const Elf32SectionHeader& s) const { return bytes_.data() + s.Offset; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  // A reference, not a copy: the vector must outlive this object and stay unchanged, because the
  // bounds were checked once against its size.
  const std::vector<uint8_t>& bytes_;
  Elf32Header header_{};
  std::vector<Elf32SectionHeader> sections_;
};

// Returns the value of __ImageBase from .symtab.
uint32_t FindImageBase(const ElfFile& elf, uint32_t& symtabIndex) {
  // Zero can stand for "not found" because section 0 is the reserved null entry in ELF.
  symtabIndex = 0;
  for (uint32_t i = 0; i < elf.Sections().size(); ++i) {
    if (elf.Sections()[i].Type == elf::kShtSymtab) {
      symtabIndex = i;
      break;
    }
  }
  if (symtabIndex == 0) throw FormatError("ELF file has no .symtab (was it stripped?)");
  const uint32_t count = elf.SymbolCount(symtabIndex);
  // Symbol 0 is the reserved null symbol. An undefined __ImageBase is passed over below since it
  // carries no address, while an absolute one, as a linker script may define, is accepted.
  for (uint32_t i = 1; i < count; ++i) {
    const Elf32Symbol sym = elf.Symbol(symtabIndex, i);
    if (sym.SectionIndex != elf::kShnUndef && elf.SymbolName(symtabIndex, sym) == "__ImageBase") {
      return sym.Value;
    }
  }
  throw FormatError("symbol __ImageBase not found in .symtab");
}

// Returns the allocated sections in address order, each checked for being read-only with
// data in the file and not overlapping its predecessor; the first, where the TE section
// starts, lies on kTeSectionAlignment relative to __ImageBase.
std::vector<PlacedSection> PlaceSections(const ElfFile& elf, uint32_t imageBase) {
  std::vector<PlacedSection> placed;
  for (uint32_t i = 0; i < elf.Sections().size(); ++i) {
    const Elf32SectionHeader& s = elf.Sections()[i];
    // Empty sections are dropped before the checks below, so an empty writable or SHT_NOBITS
    // section does not make the module fail.
    if ((s.Flags & elf::kShfAlloc) == 0 || s.Size == 0) continue;
    const std::string name = elf.Name(s);
    if (s.Flags & elf::kShfWrite) throw FormatError("writable section " + name);
    if (s.Type == elf::kShtNobits)
      throw FormatError("section " + name + " has no data in the file (SHT_NOBITS)");
    // Without this the unsigned subtraction for the RVA would wrap: address 0x800 with base 0x1000
    // would become 0xFFFFF800.
    if (s.Address < imageBase) {
      throw FormatError("section " + name + " at " + Hex(s.Address) + " lies below __ImageBase " +
                        Hex(imageBase));
    }
    // The sum is taken in 64 bits because a section may end exactly at 4 GiB: 0xFFFFF000 + 0x1000
    // is accepted, where a 32-bit sum would wrap to 0.
    if (uint64_t{s.Address} + s.Size > kAddressSpace) {
      throw FormatError("section " + name + " runs past the 4 GiB address space");
    }
    placed.push_back({name, s.Address - imageBase,
                      std::vector<uint8_t>(elf.Data(s), elf.Data(s) + s.Size),
                      (s.Flags & elf::kShfExecInstr) != 0});
  }
  if (placed.empty()) throw FormatError("ELF file has no allocated sections");
  std::sort(placed.begin(), placed.end(),
            [](const PlacedSection& a, const PlacedSection& b) { return a.rva < b.rva; });
  if (placed.front().rva % kTeSectionAlignment != 0) {
    throw FormatError("first section " + placed.front().name + " at RVA " +
                      Hex(placed.front().rva) + " is not " + std::to_string(kTeSectionAlignment) +
                      "-byte aligned");
  }
  // In address order, comparing neighbours is enough: if each section starts at or after its
  // predecessor's end, no two can overlap. After 0x100 bytes at RVA 0x200 the next may start at
  // 0x300 or later, so gaps are allowed.
  for (size_t i = 1; i < placed.size(); ++i) {
    if (placed[i].rva < uint64_t{placed[i - 1].rva} + placed[i - 1].bytes.size()) {
      throw FormatError("section " + placed[i].name + " overlaps section " + placed[i - 1].name);
    }
  }
  return placed;
}

// Returns the RVAs of every R_386_32 site in the allocated sections, sorted.
std::vector<uint32_t> CollectSites(const ElfFile& elf, uint32_t imageBase) {
  std::vector<uint32_t> sites;
  const auto& sections = elf.Sections();
  for (const Elf32SectionHeader& rs : sections) {
    if (rs.Type != elf::kShtRel && rs.Type != elf::kShtRela) continue;
    if (rs.Info >= sections.size()) {
      throw FormatError("relocation section " + elf.Name(rs) +
                        " applies to an invalid section index");
    }
    const Elf32SectionHeader& target = sections[rs.Info];
    // Skipping comes before the SHT_RELA check, so only relocations for loaded sections can be
    // refused for their form.
    if ((target.Flags & elf::kShfAlloc) == 0) continue;  // debug information and the like
    const std::string targetName = elf.Name(target);
    if (rs.Type == elf::kShtRela) {
      throw FormatError("relocation section " + elf.Name(rs) +
                        " has addends (SHT_RELA), not used on i386");
    }
    const uint32_t count = rs.Size / sizeof(Elf32Rel);
    for (uint32_t i = 0; i < count; ++i) {
      const Elf32Rel rel = ReadAt<Elf32Rel>(
          elf.Bytes(), uint64_t{rs.Offset} + uint64_t{i} * sizeof(Elf32Rel), "ELF relocation");
      // The low byte of Info is the type and the upper 24 bits the symbol index: 0x00000501 is
      // type 1 (R_386_32) against symbol 5.
      const uint32_t type = rel.Info & 0xFF;
      const uint32_t symIndex = rel.Info >> 8;
      const std::string where = " at " + Hex(rel.Offset) + " in " + targetName;
      // Symbol index 0 means the relocation has no symbol. The check precedes the type filter, so
      // a PC-relative relocation against an undefined symbol is refused too.
      if (symIndex != 0) {
        const Elf32Symbol sym = elf.Symbol(rs.Link, symIndex);
        if (sym.SectionIndex == elf::kShnUndef) {
          throw FormatError("relocation" + where + " against undefined symbol " +
                            elf.SymbolName(rs.Link, sym));
        }
      }
      // These fields hold a distance between site and target; both move together when the whole
      // image moves, so the value stays right.
      if (type == elf::kR386Pc32 || type == elf::kR386Plt32) continue;
      if (type != elf::kR386_32) {
        throw FormatError(std::string("unsupported relocation type ") +
                          elf::RelocationTypeName(type) + " (" + std::to_string(type) + ")" +
                          where);
      }
      // In a linked executable Offset is an address, not a section offset, and all four bytes of
      // the field must fit: for 0x20 bytes at 0x1000 the last accepted site is 0x101C.
      if (rel.Offset < target.Address ||
          uint64_t{rel.Offset} + 4 > uint64_t{target.Address} + target.Size) {
        throw FormatError("relocation" + where + " lies outside its section");
      }
      // Cannot wrap, because the target is allocated and not empty, and PlaceSections has already
      // refused any such section below imageBase.
      sites.push_back(rel.Offset - imageBase);
    }
  }
  std::sort(sites.begin(), sites.end());
  // Sorting has put equal RVAs side by side. A site listed twice would have the load difference
  // added to it twice.
  auto dup = std::adjacent_find(sites.begin(), sites.end());
  if (dup != sites.end()) throw FormatError("two relocations at RVA " + Hex(*dup));
  return sites;
}

// Returns the RVA of the entry point, checked to lie inside a section.
uint32_t EntryRva(const ElfFile& elf, uint32_t imageBase,
                  const std::vector<PlacedSection>& placed) {
  // An entry below imageBase wraps to a value past the end of every section, since none runs
  // beyond 4 GiB, so the loop rejects it without a separate check.
  const uint32_t entry = elf.Header().Entry - imageBase;
  for (const PlacedSection& p : placed) {
    // Comparing the distance from the section start avoids an overflowing rva + size; an entry
    // exactly at the section's end counts as outside.
    if (entry >= p.rva && entry - p.rva < p.bytes.size()) return entry;
  }
  throw FormatError("entry point " + Hex(elf.Header().Entry) + " lies outside every section");
}

// Returns the RVA of .text, or of the first code section when there is no .text; 0 without
// code.
uint32_t CodeRva(const std::vector<PlacedSection>& placed) {
  uint32_t baseOfCode = 0;
  bool haveCode = false;
  for (const PlacedSection& p : placed) {
    // The first code section is taken provisionally and only .text can replace it: with code at
    // 0x200 and .text at 0x400 the result is 0x400, and code after .text changes nothing.
    if (p.code && (!haveCode || p.name == ".text")) {
      baseOfCode = p.rva;
      haveCode = true;
    }
  }
  return baseOfCode;
}

}  // namespace

namespace elf {

// Returns the allocated, non-empty sections of a linked ELF32 file in address order.
std::vector<AllocatedSection> AllocatedSections(const std::vector<uint8_t>& elfBytes) {
  // Unlike PlaceSections, this neither needs __ImageBase nor refuses writable, SHT_NOBITS or
  // overlapping sections; the addresses returned are absolute. A malformed file still throws from
  // the ElfFile constructor.
  const ElfFile elf(elfBytes);
  std::vector<AllocatedSection> out;
  for (const Elf32SectionHeader& s : elf.Sections()) {
    if ((s.Flags & kShfAlloc) == 0 || s.Size == 0) continue;
    out.push_back({elf.Name(s), s.Address, s.Size, (s.Flags & kShfExecInstr) != 0});
  }
  std::sort(out.begin(), out.end(), [](const AllocatedSection& a, const AllocatedSection& b) {
    return a.address < b.address;
  });
  return out;
}

}  // namespace elf

namespace detail {

// Needs at least one section, which PlaceSections guarantees. The last one in RVA order also ends
// highest because none overlap, and the result is 64-bit since that end can be 4 GiB itself.
uint64_t LinkedImage::DataEnd() const {
  return uint64_t{sections.back().rva} + sections.back().bytes.size();
}

uint32_t LinkedImage::BaseOfData() const {
  for (const PlacedSection& s : sections) {
    if (!s.code) return s.rva;
  }
  return 0;
}

// Reads the section table, then __ImageBase, the sections, the sites and the entry point.
LinkedImage ReadLinkedElf(const std::vector<uint8_t>& elfBytes) {
  const ElfFile elf(elfBytes);
  uint32_t symtab = 0;
  LinkedImage image{};
  // Everything after this is expressed relative to imageBase. The symbol table index goes unused
  // here, as each relocation section names its own table through Link.
  image.imageBase = FindImageBase(elf, symtab);
  // Must precede CollectSites, which relies on these checks when subtracting imageBase, and
  // EntryRva and CodeRva, which search the result.
  image.sections = PlaceSections(elf, image.imageBase);
  image.sites = CollectSites(elf, image.imageBase);
  image.entry = EntryRva(elf, image.imageBase, image.sections);
  image.baseOfCode = CodeRva(image.sections);
  return image;
}

// Groups the shifted sites by page, then writes each page's block.
std::vector<uint8_t> BuildRelocationBlocks(const std::vector<uint32_t>& linkedSites,
                                           uint32_t rvaShift) {
  // The map yields pages in ascending order, and sorted input keeps the entries within each page
  // ascending. No sites gives an empty result.
  std::map<uint32_t, std::vector<uint16_t>> pages;
  for (uint32_t linkedSite : linkedSites) {
    // The shift is applied before the page is chosen because it can carry a site across a
    // boundary: 0xFF0 shifted by 0x20 is 0x1010, so page 0x1000 and, with HIGHLOW being 3, entry
    // 0x3010.
    const uint32_t site = linkedSite + rvaShift;
    pages[site & ~(kRelocPageSize - 1)].push_back(
        static_cast<uint16_t>(kRelocHighLow << 12 | (site & (kRelocPageSize - 1))));
  }
  std::vector<uint8_t> out;
  for (auto& [page, entries] : pages) {
    // Entries are 2 bytes each, so an odd count would leave the next block off its 4-byte
    // boundary. Three entries become four, making a block of 8 + 8 = 16 bytes; loaders skip the
    // added entry.
    if (entries.size() % 2 != 0) entries.push_back(kRelocAbsolute << 12);
    const uint32_t blockSize = kRelocBlockHeaderSize + 2 * static_cast<uint32_t>(entries.size());
    const size_t at = out.size();
    out.resize(at + blockSize);
    detail::StoreU32(out.data() + at, page);
    detail::StoreU32(out.data() + at + 4, blockSize);
    std::memcpy(out.data() + at + kRelocBlockHeaderSize, entries.data(), 2 * entries.size());
  }
  return out;
}

// The caller must have sized out already, to at least outOffset + DataEnd() - FirstRva() bytes, as
// nothing here grows it. With the first section at RVA 0x200 and outOffset 0x28, a section at
// 0x500 lands at 0x328.
void CopySections(const LinkedImage& image, uint32_t outOffset, std::vector<uint8_t>& out) {
  for (const PlacedSection& p : image.sections) {
    std::memcpy(out.data() + outOffset + (p.rva - image.FirstRva()), p.bytes.data(),
                p.bytes.size());
  }
}

}  // namespace detail

}  // namespace image
