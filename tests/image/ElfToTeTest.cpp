// ElfToTe on the guest fixture built with the real toolchain and module/module.ld.
#include <algorithm>
#include <set>

#include "Fixture.h"

namespace {

using namespace image_test;
using image::SectionHeader;
using image::TeImage;
using image::elf::Elf32Rel;

constexpr uint32_t kXip = TE_FIXTURE_XIP_ADDRESS;
constexpr uint32_t kImageBase = kXip - 0x60;  // module/module.ld

// Every R_386_32 site (as an RVA) in the ELF's relocation sections for allocated sections,
// read independently of the library.
std::vector<uint32_t> ElfHighLowSites(const std::vector<uint8_t>& elf) {
  std::vector<uint32_t> sites;
  for (uint32_t i = 0; i < ElfHeader(elf).SectionHeaderCount; ++i) {
    const Elf32SectionHeader rs = ElfSection(elf, i);
    if (rs.Type != image::elf::kShtRel) continue;
    if ((ElfSection(elf, rs.Info).Flags & image::elf::kShfAlloc) == 0) continue;
    for (uint32_t off = 0; off < rs.Size; off += sizeof(Elf32Rel)) {
      Elf32Rel rel;
      std::memcpy(&rel, elf.data() + rs.Offset + off, sizeof(rel));
      if ((rel.Info & 0xFF) == image::elf::kR386_32) sites.push_back(rel.Offset - kImageBase);
    }
  }
  std::sort(sites.begin(), sites.end());
  return sites;
}

const SectionHeader& Section(const TeImage& te, const std::string& name) {
  for (const SectionHeader& s : te.Sections()) {
    if (image::SectionName(s) == name) return s;
  }
  throw std::runtime_error("no section " + name);
}

TEST(ElfToTe, HeaderMatchesTheLinkedModule) {
  const std::vector<uint8_t> elf = FixtureElf();
  const TeImage te = TeImage::Parse(image::ElfToTe(elf));
  const image::TeHeader& h = te.Header();
  EXPECT_EQ(h.Signature, 0x5A56);
  EXPECT_EQ(h.Machine, 0x014C);
  EXPECT_EQ(h.Subsystem, 11);
  EXPECT_EQ(h.NumberOfSections, 3);
  EXPECT_EQ(h.StrippedSize, 0x88);
  EXPECT_EQ(h.ImageBase, kImageBase);
  EXPECT_EQ(h.AddressOfEntryPoint, ElfHeader(elf).Entry - kImageBase);
  EXPECT_EQ(h.BaseOfCode, Section(te, ".text").VirtualAddress);
  EXPECT_EQ(h.BaseRelocationRva, Section(te, ".reloc").VirtualAddress);
  EXPECT_EQ(h.BaseRelocationSize, Section(te, ".reloc").VirtualSize);
  EXPECT_EQ(h.DebugRva, 0u);
  EXPECT_EQ(h.DebugSize, 0u);
  // Runs in place unrelocated with its TE header at the XIP address.
  EXPECT_EQ(te.RvaZeroAddress(kXip), kImageBase);
  EXPECT_EQ(te.RelocationDelta(kXip), 0u);
  EXPECT_EQ(te.EntryAddress(kXip), ElfHeader(elf).Entry);
}

TEST(ElfToTe, SectionsSitAtTheirExecuteInPlaceOffsets) {
  const std::vector<uint8_t> elf = FixtureElf();
  const TeImage te = TeImage::Parse(image::ElfToTe(elf));
  ASSERT_EQ(te.Sections().size(), 3u);
  EXPECT_EQ(image::SectionName(te.Sections()[0]), ".text");
  EXPECT_EQ(image::SectionName(te.Sections()[1]), ".rdata");
  EXPECT_EQ(image::SectionName(te.Sections()[2]), ".reloc");
  EXPECT_EQ(te.Sections()[0].Characteristics, 0x60000020u);
  EXPECT_EQ(te.Sections()[1].Characteristics, 0x40000040u);
  EXPECT_EQ(te.Sections()[2].Characteristics, 0x42000040u);
  EXPECT_EQ(te.Sections()[0].VirtualAddress, 0x100u);
  EXPECT_EQ(te.FileOffset(0x100), 0xA0u);  // right after the three section headers

  uint32_t previousEnd = 0;
  for (const SectionHeader& s : te.Sections()) {
    SCOPED_TRACE(image::SectionName(s));
    EXPECT_EQ(s.VirtualAddress % 32, 0u);
    EXPECT_EQ(s.PointerToRawData, s.VirtualAddress);
    EXPECT_EQ(s.SizeOfRawData, (s.VirtualSize + 31) / 32 * 32);
    EXPECT_GE(s.VirtualAddress, previousEnd);
    previousEnd = s.VirtualAddress + s.SizeOfRawData;
    EXPECT_EQ(te.FileOffset(s.VirtualAddress), s.VirtualAddress - 0x88 + 40);
    // No writable section (IMAGE_SCN_MEM_WRITE).
    EXPECT_EQ(s.Characteristics & 0x80000000u, 0u);
  }
  EXPECT_EQ(te.Size(), te.FileOffset(previousEnd));

  // Section data equals the ELF's, and the alignment padding is zero.
  for (const char* name : {".text", ".rdata"}) {
    SCOPED_TRACE(name);
    const Elf32SectionHeader es = ElfSection(elf, ElfSectionIndex(elf, name));
    const SectionHeader& s = Section(te, name);
    EXPECT_EQ(s.VirtualAddress, es.Address - kImageBase);
    EXPECT_EQ(s.VirtualSize, es.Size);
    const uint8_t* data = te.Bytes().data() + te.FileOffset(s.VirtualAddress);
    EXPECT_TRUE(std::equal(data, data + es.Size, elf.data() + es.Offset));
    EXPECT_TRUE(std::all_of(data + es.Size, data + s.SizeOfRawData, [](uint8_t b) { return b == 0; }));
  }
}

TEST(ElfToTe, ListsEveryRelocationSite) {
  const std::vector<uint8_t> elf = FixtureElf();
  const TeImage te = TeImage::Parse(image::ElfToTe(elf));
  const std::vector<uint32_t> expected = ElfHighLowSites(elf);
  EXPECT_EQ(te.HighLowSites(), expected);  // one block per page, entries sorted

  // The fixture has sites in both .text and .rdata.
  const SectionHeader& text = Section(te, ".text");
  const SectionHeader& rdata = Section(te, ".rdata");
  auto inside = [](const SectionHeader& s, uint32_t rva) {
    return rva >= s.VirtualAddress && rva < s.VirtualAddress + s.VirtualSize;
  };
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](uint32_t r) { return inside(text, r); }));
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](uint32_t r) { return inside(rdata, r); }));

  // Blocks: page-aligned, ascending, sizes multiples of 4, type-0 padding only at the end.
  const uint8_t* dir = te.Bytes().data() + te.FileOffset(te.Header().BaseRelocationRva);
  uint32_t pos = 0, lastPage = 0;
  bool first = true;
  while (pos < te.Header().BaseRelocationSize) {
    uint32_t page, size;
    std::memcpy(&page, dir + pos, 4);
    std::memcpy(&size, dir + pos + 4, 4);
    EXPECT_EQ(page % 0x1000, 0u);
    EXPECT_EQ(size % 4, 0u);
    if (!first) {
      EXPECT_GT(page, lastPage);
    }
    first = false;
    lastPage = page;
    for (uint32_t e = 8; e < size; e += 2) {
      uint16_t entry;
      std::memcpy(&entry, dir + pos + e, 2);
      if (entry >> 12 == 0) {
        EXPECT_EQ(e, size - 2);
      } else {
        EXPECT_EQ(entry >> 12, 3);
      }
    }
    pos += size;
  }
  EXPECT_EQ(pos, te.Header().BaseRelocationSize);
}

TEST(ElfToTe, BuildOutputMatchesTheLibrary) {
  EXPECT_EQ(image::ReadFile(TE_FIXTURE_TE), image::ElfToTe(FixtureElf()));
}

// --- rejections, by patching the fixture's ELF bytes ---

void PatchSectionField(std::vector<uint8_t>& elf, const std::string& name, size_t fieldOffset, uint32_t value) {
  Store32(elf, SectionHeaderOffset(elf, ElfSectionIndex(elf, name)) + fieldOffset, value);
}

TEST(ElfToTe, RejectsAWritableSection) {
  std::vector<uint8_t> elf = FixtureElf();
  const Elf32SectionHeader rdata = ElfSection(elf, ElfSectionIndex(elf, ".rdata"));
  PatchSectionField(elf, ".rdata", offsetof(Elf32SectionHeader, Flags), rdata.Flags | image::elf::kShfWrite);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "writable section .rdata");
}

TEST(ElfToTe, RejectsANoBitsSection) {
  std::vector<uint8_t> elf = FixtureElf();
  PatchSectionField(elf, ".rdata", offsetof(Elf32SectionHeader, Type), image::elf::kShtNobits);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "SHT_NOBITS");
}

TEST(ElfToTe, RejectsAMisalignedSection) {
  std::vector<uint8_t> elf = FixtureElf();
  const Elf32SectionHeader rdata = ElfSection(elf, ElfSectionIndex(elf, ".rdata"));
  PatchSectionField(elf, ".rdata", offsetof(Elf32SectionHeader, Address), rdata.Address + 4);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "not 32-byte aligned");
}

TEST(ElfToTe, RejectsSectionsLeavingNoRoomForHeaders) {
  std::vector<uint8_t> elf = FixtureElf();
  const uint32_t base = kImageBase;
  PatchSectionField(elf, ".text", offsetof(Elf32SectionHeader, Address), base + 0x40);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "no room for the headers");
}

TEST(ElfToTe, RejectsAStrippedSizeBeyond16Bits) {
  std::vector<uint8_t> elf = FixtureElf();
  for (const char* name : {".text", ".rdata"}) {
    const Elf32SectionHeader s = ElfSection(elf, ElfSectionIndex(elf, name));
    PatchSectionField(elf, name, offsetof(Elf32SectionHeader, Address), s.Address + 0x20000);
  }
  ExpectFormatError([&] { image::ElfToTe(elf); }, "does not fit 16 bits");
}

// Rewrites the type of the first relocation in .rel.text.
std::vector<uint8_t> WithFirstTextRelocationType(uint8_t type) {
  std::vector<uint8_t> elf = FixtureElf();
  const Elf32SectionHeader rel = ElfSection(elf, ElfSectionIndex(elf, ".rel.text"));
  elf[rel.Offset + offsetof(Elf32Rel, Info)] = type;
  return elf;
}

TEST(ElfToTe, RejectsAnUnsupportedRelocationTypeByName) {
  ExpectFormatError([] { image::ElfToTe(WithFirstTextRelocationType(10)); }, "R_386_GOTPC");
  ExpectFormatError([] { image::ElfToTe(WithFirstTextRelocationType(9)); }, "R_386_GOTOFF");
}

TEST(ElfToTe, PcRelativeRelocationsNeedNoEntry) {
  const size_t all = TeImage::Parse(image::ElfToTe(FixtureElf())).HighLowSites().size();
  for (uint8_t type : {image::elf::kR386Pc32, image::elf::kR386Plt32}) {
    const TeImage te = TeImage::Parse(image::ElfToTe(WithFirstTextRelocationType(static_cast<uint8_t>(type))));
    EXPECT_EQ(te.HighLowSites().size(), all - 1);
  }
}

TEST(ElfToTe, RejectsARelocationAgainstAnUndefinedSymbol) {
  std::vector<uint8_t> elf = FixtureElf();
  const Elf32SectionHeader rel = ElfSection(elf, ElfSectionIndex(elf, ".rel.text"));
  const Elf32SectionHeader symtab = ElfSection(elf, ElfSectionIndex(elf, ".symtab"));
  const uint32_t symbol = Load32(elf, rel.Offset + offsetof(Elf32Rel, Info)) >> 8;
  Store16(elf, symtab.Offset + symbol * sizeof(image::elf::Elf32Symbol) +
                   offsetof(image::elf::Elf32Symbol, SectionIndex), image::elf::kShnUndef);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "undefined symbol");
}

TEST(ElfToTe, RejectsAMissingImageBase) {
  std::vector<uint8_t> elf = FixtureElf();
  const Elf32SectionHeader strtab = ElfSection(elf, ElfSectionIndex(elf, ".strtab"));
  auto begin = elf.begin() + strtab.Offset;
  const std::string name = "__ImageBase";
  auto at = std::search(begin, begin + strtab.Size, name.begin(), name.end());
  ASSERT_NE(at, begin + strtab.Size);
  *at = 'X';
  ExpectFormatError([&] { image::ElfToTe(elf); }, "__ImageBase");
}

TEST(ElfToTe, RejectsMalformedElfHeaders) {
  const std::vector<uint8_t> good = FixtureElf();
  ExpectFormatError([&] { image::ElfToTe({good.begin(), good.begin() + 20}); }, "truncated ELF header");
  std::vector<uint8_t> elf = good;
  elf[0] = 0;
  ExpectFormatError([&] { image::ElfToTe(elf); }, "bad magic");
  elf = good;
  elf[image::elf::kIdentClass] = 2;
  ExpectFormatError([&] { image::ElfToTe(elf); }, "ELF32");
  elf = good;
  Store16(elf, offsetof(Elf32Header, Machine), 62);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "EM_386");
  elf = good;
  Store16(elf, offsetof(Elf32Header, Type), 1);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "ET_EXEC");
  elf = good;
  elf.resize(ElfHeader(good).SectionHeaderOffset + 10);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "section header table");
}

// Every truncation and many single-byte corruptions of the ELF either convert or throw
// FormatError: never another exception or a crash.
TEST(ElfToTe, SurvivesCorruptedInput) {
  const std::vector<uint8_t> good = FixtureElf();
  for (size_t n = 0; n < good.size(); n += 7) {
    try {
      image::ElfToTe({good.begin(), good.begin() + n});
    } catch (const image::FormatError&) {
    }
  }
  for (size_t at = 0; at < good.size(); ++at) {
    for (uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      std::vector<uint8_t> elf = good;
      elf[at] ^= value;
      try {
        image::ElfToTe(elf);
      } catch (const image::FormatError&) {
      }
    }
  }
}

}  // namespace
