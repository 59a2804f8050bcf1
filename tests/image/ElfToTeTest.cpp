// ElfToTe on the guest fixture built with the real toolchain and module/module.ld.
#include <algorithm>

#include "Fixture.h"

namespace {

using namespace image_test;
using image::SectionHeader;
using image::TeImage;

// RVA range [begin, end) of an ELF section.
struct RvaRange {
  uint32_t begin, end;
  bool Contains(uint32_t rva) const { return rva >= begin && rva < end; }
};
// RVAs are linked addresses less kImageBase, so both bounds come from the section header alone.
// The end is exclusive: a site at Address + Size belongs to whatever follows the section.
RvaRange ElfRange(const std::vector<uint8_t>& elf, const std::string& name) {
  const Elf32SectionHeader s = ElfSection(elf, ElfSectionIndex(elf, name));
  return {s.Address - kImageBase, s.Address - kImageBase + s.Size};
}

// The TE image as the library converts the fixture's ELF, and as the build wrote it.
struct Converted {
  const char* name;
  TeImage te;
};
// Converts elf for the first entry but reads the second from the TE file on disk, whatever elf
// holds. Callers must therefore pass the unpatched fixture; a patched ELF would be compared with a
// TE made from different bytes.
std::vector<Converted> Conversions(const std::vector<uint8_t>& elf) {
  std::vector<Converted> conversions;
  conversions.push_back({"the library's", TeImage::Parse(image::ElfToTe(elf))});
  conversions.push_back({"the build's", TeImage::Parse(image::ReadFile(TE_FIXTURE_TE))});
  return conversions;
}

// Runs the same checks on both conversions. Fields that depend on the link are compared with
// values read from the ELF, the others with constants of the TE format or of the fixture's layout.
TEST(ElfToTe, HeaderMatchesTheLinkedModule) {
  const std::vector<uint8_t> elf = FixtureElf();
  for (const auto& [name, te] : Conversions(elf)) {
    SCOPED_TRACE(name);
    const image::TeHeader& h = te.Header();
    // The characters "VZ" read as a little-endian 16-bit number.
    EXPECT_EQ(h.Signature, 0x5A56);
    EXPECT_EQ(h.Machine, 0x014C);
    EXPECT_EQ(h.Subsystem, 11);
    EXPECT_EQ(h.NumberOfSections, 1);
    // The stripped bytes are replaced by the 40-byte TE header, so a file offset is RVA -
    // StrippedSize + 40. For the section at RVA 0xB0 that is 0xB0 - 0x88 + 0x28 = 0x50, directly
    // behind the TE header and one section header.
    EXPECT_EQ(h.StrippedSize, 0x88);
    EXPECT_EQ(h.ImageBase, kImageBase);
    EXPECT_EQ(h.AddressOfEntryPoint, ElfHeader(elf).Entry - kImageBase);
    EXPECT_EQ(h.BaseOfCode, ElfRange(elf, ".text").begin);
    EXPECT_NE(h.BaseRelocationSize, 0u);
    EXPECT_EQ(h.DebugRva, 0u);
    EXPECT_EQ(h.DebugSize, 0u);
    // Runs in place unrelocated with its TE header at the XIP address.
    EXPECT_EQ(te.RvaZeroAddress(kXip), kImageBase);
    // A delta of zero means the absolute addresses stored by the linker are already right at kXip,
    // so code executing from flash needs no fixups written into it.
    EXPECT_EQ(te.RelocationDelta(kXip), 0u);
    EXPECT_EQ(te.EntryAddress(kXip), ElfHeader(elf).Entry);
  }
}

// The fixture as linked, and with a gap opened before .rdata so that its end is not on a
// 4-byte boundary: the relocations then start on the next one.
struct Layout {
  const char* name;
  uint32_t rdataMove;
};
const Layout kLayouts[] = {{"as linked", 0}, {".rdata moved up by 6 bytes", 6}};

// Checks the single TE section from the outside in: its header, then each ELF section's bytes,
// then the relocation directory, and finally that whatever none of these claimed is zero. Both
// layouts go through the same steps, the second one exercising the padding before the directory.
TEST(ElfToTe, OneSectionHoldsTheElfSectionsThenTheRelocations) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const std::vector<uint8_t> elf = WithSectionMoved(FixtureElf(), ".rdata", layout.rdataMove);
    const TeImage te = TeImage::Parse(image::ElfToTe(elf));
    ASSERT_EQ(te.Sections().size(), 1u);
    const SectionHeader& s = te.Sections()[0];
    EXPECT_EQ(image::SectionName(s), ".text");
    // Code, initialized data, execute, read; not writable.
    EXPECT_EQ(s.Characteristics, 0x60000060u);
    EXPECT_EQ(s.VirtualAddress, 0xB0u);
    // Right after the TE header and the one section header.
    EXPECT_EQ(te.FileOffset(s.VirtualAddress), 0x50u);
    // The raw pointer keeps its value from before the headers were stripped, so it equals the RVA
    // and is not an offset into the TE file. Reading section bytes has to go through FileOffset.
    EXPECT_EQ(s.PointerToRawData, s.VirtualAddress);
    // The raw size is the virtual size rounded up to 4 bytes: 0x125 becomes 0x128, while 0x128
    // stays as it is.
    EXPECT_EQ(s.SizeOfRawData, (s.VirtualSize + 3) / 4 * 4);
    EXPECT_EQ(te.Size(),
              te.FileOffset(s.VirtualAddress + s.SizeOfRawData));  // the file ends with the section

    // Each ELF section's bytes at its RVA, inside the TE section.
    const uint32_t sectionEnd = s.VirtualAddress + s.VirtualSize;
    // One flag per byte of the TE file, indexed by file offset, not by RVA. Bytes still unflagged
    // after the ELF sections and the directory are marked must be padding.
    std::vector<bool> covered(te.Size(), false);
    uint32_t dataEnd = 0;
    for (const Elf32SectionHeader& es : ElfAllocatedSections(elf)) {
      const uint32_t rva = es.Address - kImageBase;
      // These two bounds are fatal assertions because the comparison below reads the TE bytes at
      // this RVA and would otherwise run outside the buffer.
      ASSERT_GE(rva, s.VirtualAddress);
      ASSERT_LE(rva + es.Size, sectionEnd);
      const uint32_t at = te.FileOffset(rva);
      EXPECT_TRUE(std::equal(elf.data() + es.Offset, elf.data() + es.Offset + es.Size,
                             te.Bytes().begin() + at));
      std::fill(covered.begin() + at, covered.begin() + at + es.Size, true);
      // The maximum is kept so that the result does not depend on the order of the section
      // headers.
      dataEnd = std::max(dataEnd, rva + es.Size);
    }
    // The relocation directory starts on the next 4-byte boundary and ends the section's data.
    const image::TeHeader& h = te.Header();
    // With data ending at RVA 0x1E6 the directory starts at 0x1E8, and the two bytes between stay
    // unflagged for the zero check below.
    EXPECT_EQ(h.BaseRelocationRva, (dataEnd + 3) / 4 * 4);
    EXPECT_EQ(h.BaseRelocationRva + h.BaseRelocationSize, sectionEnd);
    const uint32_t dir = te.FileOffset(h.BaseRelocationRva);
    std::fill(covered.begin() + dir, covered.begin() + dir + h.BaseRelocationSize, true);
    // Gaps between the ELF sections and the padding after the directory are zero.
    for (uint32_t at = te.FileOffset(s.VirtualAddress); at < te.Size(); ++at) {
      if (!covered[at]) {
        EXPECT_EQ(te.Bytes()[at], 0) << "TE offset " << at;
      }
    }
  }
}

// Compares the site list with one derived from the ELF's own relocation sections, then walks the
// raw blocks, since the list of sites shows neither padding nor block sizes.
TEST(ElfToTe, ListsEveryRelocationSite) {
  const std::vector<uint8_t> elf = FixtureElf();
  const std::vector<uint32_t> expected = ElfHighLowSites(elf);
  for (const auto& [name, converted] : Conversions(elf)) {
    // Vectors are compared, so a duplicate or a site out of order fails as well as a missing one.
    EXPECT_EQ(converted.HighLowSites(), expected) << name;  // one block per page, entries sorted
  }
  const TeImage te = TeImage::Parse(image::ElfToTe(elf));

  // The fixture has sites in both .text and .rdata.
  for (const char* name : {".text", ".rdata"}) {
    const RvaRange range = ElfRange(elf, name);
    // Guards the fixture: without a site in each section, the comparison above would pass without
    // covering relocations in data or in code.
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](uint32_t r) {
      return range.Contains(r);
    })) << name;
  }

  // Blocks: page-aligned, ascending, sizes multiples of 4, type-0 padding only at the end.
  const uint8_t* dir = te.Bytes().data() + te.FileOffset(te.Header().BaseRelocationRva);
  uint32_t pos = 0, lastPage = 0;
  // The first block may describe page 0, which is not greater than the initial lastPage of 0, so
  // the ascending check starts with the second block.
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
    // Entries of 2 bytes follow the 8-byte block header. Three sites end at 8 + 6 = 14, so one
    // padding entry at 14 brings the block to 16, which is where size - 2 points.
    for (uint32_t e = 8; e < size; e += 2) {
      uint16_t entry;
      std::memcpy(&entry, dir + pos + e, 2);
      // The top four bits hold the type and the low twelve the offset in the page: 0x30B4 is type
      // 3 (HIGHLOW) at offset 0xB4.
      if (entry >> 12 == 0) {
        EXPECT_EQ(e, size - 2);
      } else {
        EXPECT_EQ(entry >> 12, 3);
      }
    }
    pos += size;
  }
  // The block sizes must add up to the directory size exactly; a last block reaching beyond it
  // would leave pos too large.
  EXPECT_EQ(pos, te.Header().BaseRelocationSize);
}

// --- rejections, by patching the fixture's ELF bytes ---

TEST(ElfToTe, RejectsAWritableSection) {
  ExpectFormatError([] { image::ElfToTe(WithWritableRdata()); }, "writable section .rdata");
}

// A NOBITS section occupies memory but has no bytes in the ELF file. Only the type is patched
// here, so the refusal cannot come from a changed address or size.
TEST(ElfToTe, RejectsANoBitsSection) {
  std::vector<uint8_t> elf = FixtureElf();
  PatchSectionField(elf, ".rdata", offsetof(Elf32SectionHeader, Type), image::elf::kShtNobits);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "SHT_NOBITS");
}

// The first case moves .text from RVA 0xB0 to 0xB2. In the second, 0u - 4 wraps to 0xFFFFFFFC, and
// adding that to a 32-bit address moves .rdata down by 4 bytes, into the end of .text.
TEST(ElfToTe, RejectsAMisplacedSection) {
  const struct {
    const char* section;
    uint32_t move;
    const char* fault;
  } cases[] = {
      {".text", 2, "first section .text at RVA 0xB2 is not 4-byte aligned"},
      {".rdata", 0u - 4, "section .rdata overlaps section .text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::vector<uint8_t> elf = WithSectionMoved(FixtureElf(), c.section, c.move);
    ExpectFormatError([&] { image::ElfToTe(elf); }, c.fault);
  }
}

TEST(ElfToTe, RejectsSectionsLeavingNoRoomForHeaders) {
  // The negative difference wraps as an unsigned move and puts the code at RVA 0x40. That is 64
  // bytes, less than the 80 taken by the TE header and its section header.
  const std::vector<uint8_t> elf = WithCodeMoved(0x40 - 0xB0);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "no room for the headers");
}

TEST(ElfToTe, RejectsAStrippedSizeBeyond16Bits) {
  // StrippedSize is the first section's RVA less 40, so this move would need 0x200B0 - 0x28 =
  // 0x20088, more than the 16-bit field can hold.
  const std::vector<uint8_t> elf = WithCodeMoved(0x20000);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "does not fit 16 bits");
}

// Rewrites the type of the first relocation in .rel.text.
std::vector<uint8_t> WithFirstTextRelocationType(uint8_t type) {
  std::vector<uint8_t> elf = FixtureElf();
  const Elf32SectionHeader rel = ElfSection(elf, ElfSectionIndex(elf, ".rel.text"));
  // The low byte of Info is the type and the upper 24 bits are the symbol index. Writing one byte
  // of the little-endian field changes the type and leaves the symbol alone.
  elf[rel.Offset + offsetof(Elf32Rel, Info)] = type;
  return elf;
}

TEST(ElfToTe, RejectsAnUnsupportedRelocationTypeByName) {
  // In the i386 ELF ABI, 10 is R_386_GOTPC and 9 is R_386_GOTOFF; the message must give the name,
  // not the number.
  ExpectFormatError([] { image::ElfToTe(WithFirstTextRelocationType(10)); }, "R_386_GOTPC");
  ExpectFormatError([] { image::ElfToTe(WithFirstTextRelocationType(9)); }, "R_386_GOTOFF");
}

// A PC-relative value does not change when the whole image moves, so it gets no entry. Turning one
// absolute relocation into either type must drop exactly one site, which relies on the first entry
// of .rel.text being R_386_32 in the fixture.
TEST(ElfToTe, PcRelativeRelocationsNeedNoEntry) {
  const size_t all = TeImage::Parse(image::ElfToTe(FixtureElf())).HighLowSites().size();
  for (uint8_t type : {image::elf::kR386Pc32, image::elf::kR386Plt32}) {
    const TeImage te =
        TeImage::Parse(image::ElfToTe(WithFirstTextRelocationType(static_cast<uint8_t>(type))));
    EXPECT_EQ(te.HighLowSites().size(), all - 1);
  }
}

// Without any R_386_32 site the directory is empty and the section ends with the ELF data.
TEST(ElfToTe, AnImageWithoutRelocationsEndsWithItsData) {
  std::vector<uint8_t> elf = FixtureElf();
  for (uint32_t i = 0; i < ElfHeader(elf).SectionHeaderCount; ++i) {
    const Elf32SectionHeader rs = ElfSection(elf, i);
    if (rs.Type != image::elf::kShtRel) continue;
    for (uint32_t off = 0; off < rs.Size; off += sizeof(Elf32Rel)) {
      uint8_t& type = elf[rs.Offset + off + offsetof(Elf32Rel, Info)];
      // Relocations of other types are left as they are, so the image loses its absolute sites and
      // nothing else changes.
      if (type == image::elf::kR386_32) type = image::elf::kR386Pc32;
    }
  }
  const TeImage te = TeImage::Parse(image::ElfToTe(elf));
  EXPECT_TRUE(te.HighLowSites().empty());
  EXPECT_EQ(te.Header().BaseRelocationRva, 0u);
  EXPECT_EQ(te.Header().BaseRelocationSize, 0u);
  uint32_t dataEnd = 0;
  for (const Elf32SectionHeader& es : ElfAllocatedSections(elf))
    dataEnd = std::max(dataEnd, es.Address + es.Size);
  // dataEnd is a linked address here, not an RVA, hence the subtraction. The virtual size must
  // stop at the data, with nothing added for a directory.
  EXPECT_EQ(te.Sections()[0].VirtualAddress + te.Sections()[0].VirtualSize, dataEnd - kImageBase);
}

TEST(ElfToTe, RejectsARelocationAgainstAnUndefinedSymbol) {
  std::vector<uint8_t> elf = FixtureElf();
  const Elf32SectionHeader rel = ElfSection(elf, ElfSectionIndex(elf, ".rel.text"));
  const Elf32SectionHeader symtab = ElfSection(elf, ElfSectionIndex(elf, ".symtab"));
  // Shifting the type byte out of Info leaves the index of the symbol that the first relocation
  // refers to.
  const uint32_t symbol = Load32(elf, rel.Offset + offsetof(Elf32Rel, Info)) >> 8;
  // Marks that symbol as undefined while its name and value stay in place, so the refusal has to
  // come from the section index.
  Store16(elf,
          symtab.Offset + symbol * sizeof(image::elf::Elf32Symbol) +
              offsetof(image::elf::Elf32Symbol, SectionIndex),
          image::elf::kShnUndef);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "undefined symbol");
}

TEST(ElfToTe, RejectsAMissingImageBase) {
  std::vector<uint8_t> elf = FixtureElf();
  const Elf32SectionHeader strtab = ElfSection(elf, ElfSectionIndex(elf, ".strtab"));
  auto begin = elf.begin() + strtab.Offset;
  const std::string name = "__ImageBase";
  auto at = std::search(begin, begin + strtab.Size, name.begin(), name.end());
  // Stops before the write below, which would otherwise go through the end iterator or hit
  // unrelated bytes.
  ASSERT_NE(at, begin + strtab.Size);
  *at = 'X';
  ExpectFormatError([&] { image::ElfToTe(elf); }, "__ImageBase");
}

// Each case starts from a fresh copy of the good file, so it holds one fault and reaches the check
// meant for it.
TEST(ElfToTe, RejectsMalformedElfHeaders) {
  const std::vector<uint8_t> good = FixtureElf();
  ExpectFormatError(
      [&] {
        image::ElfToTe({good.begin(), good.begin() + 20});
      },
      "truncated ELF header");
  std::vector<uint8_t> elf = good;
  elf[0] = 0;
  ExpectFormatError([&] { image::ElfToTe(elf); }, "bad magic");
  elf = good;
  // Class 2 is ELFCLASS64. In the same way, machine 62 below is EM_X86_64 and type 1 is ET_REL, an
  // object file that has not been linked.
  elf[image::elf::kIdentClass] = 2;
  ExpectFormatError([&] { image::ElfToTe(elf); }, "ELF32");
  elf = good;
  Store16(elf, offsetof(Elf32Header, Machine), 62);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "EM_386");
  elf = good;
  Store16(elf, offsetof(Elf32Header, Type), 1);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "ET_EXEC");
  elf = good;
  // Cuts the file 10 bytes into the first section header, so the ELF header is whole and only the
  // table it points to is short.
  elf.resize(ElfHeader(good).SectionHeaderOffset + 10);
  ExpectFormatError([&] { image::ElfToTe(elf); }, "section header table");
}

}  // namespace
