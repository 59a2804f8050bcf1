// ElfToPe32 on the guest fixture: the PE32 image read at the offsets of the PE/COFF tables
// (MS-DOS header, COFF file header, PE32 optional header, section table, base relocations).
#include <set>

#include "Fixture.h"
#include "image/Pe.h"

namespace {

using namespace image_test;

uint16_t Load16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// The fields of a PE32 image the tests look at, each read at its offset in the standard.
struct Pe32 {
  explicit Pe32(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {
    pe = Load32(this->bytes, 0x3C);
    optional = pe + 24;
    sections = optional + Load16(this->bytes, pe + 20);
  }
  uint32_t U32(size_t at) const { return Load32(bytes, at); }
  uint16_t U16(size_t at) const { return Load16(bytes, at); }
  uint32_t ImageBase() const { return U32(optional + 28); }
  uint32_t DirectoryCount() const { return U32(optional + 92); }
  uint32_t DirectoryRva(uint32_t index) const { return U32(optional + 96 + 8 * index); }
  uint32_t DirectorySize(uint32_t index) const { return U32(optional + 100 + 8 * index); }
  // Section header fields by index.
  uint32_t SectionVirtualSize(uint32_t i) const { return U32(sections + 40 * i + 8); }
  uint32_t SectionRva(uint32_t i) const { return U32(sections + 40 * i + 12); }
  uint32_t SectionRawSize(uint32_t i) const { return U32(sections + 40 * i + 16); }
  uint32_t SectionRawOffset(uint32_t i) const { return U32(sections + 40 * i + 20); }
  uint32_t SectionCharacteristics(uint32_t i) const { return U32(sections + 40 * i + 36); }

  std::vector<uint8_t> bytes;
  uint32_t pe, optional, sections;
};

const std::string kSymbolFile = "Fixture.elf";

Pe32 FixturePe() { return Pe32(image::ElfToPe32(FixtureElf(), kSymbolFile)); }

TEST(ElfToPe32, HeadersAreThoseOfAPeiModule) {
  const Pe32 p = FixturePe();
  EXPECT_EQ(p.U16(0), 0x5A4D);          // "MZ"
  EXPECT_EQ(p.U32(p.pe), 0x00004550u);  // "PE\0\0"
  EXPECT_EQ(p.U16(p.pe + 4), 0x014C);   // IA-32
  EXPECT_EQ(p.U16(p.pe + 6), 1);        // one section
  const uint16_t characteristics = p.U16(p.pe + 22);
  EXPECT_NE(characteristics & 0x0002, 0);  // an executable image
  EXPECT_EQ(characteristics & 0x0001, 0);  // relocations not stripped
  EXPECT_EQ(p.U16(p.optional), 0x10B);     // PE32
  EXPECT_EQ(p.U16(p.optional + 68), 11);   // subsystem: boot-service driver, as PEIMs are
  EXPECT_EQ(p.U16(p.pe + 20), 96 + 8 * p.DirectoryCount());
  ASSERT_GE(p.DirectoryCount(), 7u);  // up to the debug directory's
  EXPECT_EQ(p.DirectoryRva(1), 0u);   // no imports
  EXPECT_EQ(p.DirectorySize(1), 0u);
  // File alignment equals section alignment, and the headers end before the section.
  EXPECT_EQ(p.U32(p.optional + 32), p.U32(p.optional + 36));
  EXPECT_LE(p.U32(p.optional + 60), p.SectionRva(0));
  EXPECT_GE(p.SectionRva(0), p.sections + 40);
}

// The fixture as linked (its first section below the PE headers' end, 0x130) and with its code
// linked 0x100 bytes further from __ImageBase (above it).
const uint32_t kCodeMoves[] = {0, 0x100};

TEST(ElfToPe32, OneReadOnlySectionHoldsEveryElfSectionAtItsLinkedAddress) {
  for (uint32_t move : kCodeMoves) {
    SCOPED_TRACE(move);
    const std::vector<uint8_t> elf = WithCodeMoved(move);
    const Pe32 p(image::ElfToPe32(elf, kSymbolFile));
    // Code, initialized data, execute, read; not writable; its file offset is its RVA.
    EXPECT_EQ(p.SectionCharacteristics(0), 0x60000060u);
    EXPECT_EQ(p.SectionRawOffset(0), p.SectionRva(0));
    EXPECT_EQ(p.SectionRva(0) % p.U32(p.optional + 32), 0u);
    EXPECT_EQ(p.bytes.size(), p.SectionRawOffset(0) + p.SectionRawSize(0));
    EXPECT_EQ(p.U32(p.optional + 56), p.SectionRva(0) + p.SectionRawSize(0));  // SizeOfImage
    for (const Elf32SectionHeader& es : ElfAllocatedSections(elf)) {
      const uint32_t rva = es.Address - p.ImageBase();
      ASSERT_GE(rva, p.SectionRva(0));
      ASSERT_LE(rva + es.Size, p.SectionRva(0) + p.SectionVirtualSize(0));
      EXPECT_TRUE(std::equal(elf.data() + es.Offset, elf.data() + es.Offset + es.Size,
                             p.bytes.begin() + rva));
    }
    EXPECT_EQ(p.ImageBase() + p.U32(p.optional + 16), ElfHeader(elf).Entry);
    EXPECT_EQ(p.ImageBase() + p.U32(p.optional + 20),
              ElfSection(elf, ElfSectionIndex(elf, ".text")).Address);
  }
}

TEST(ElfToPe32, RelocationBlocksListEveryAbsoluteSite) {
  for (uint32_t move : kCodeMoves) {
    SCOPED_TRACE(move);
    const std::vector<uint8_t> elf = WithCodeMoved(move);
    const Pe32 p(image::ElfToPe32(elf, kSymbolFile));
    const uint32_t dir = p.DirectoryRva(5), size = p.DirectorySize(5);
    ASSERT_NE(size, 0u);
    EXPECT_EQ(dir % 4, 0u);
    EXPECT_LE(dir + size, p.SectionRva(0) + p.SectionVirtualSize(0));  // inside the section
    std::set<uint32_t> sites;
    for (uint32_t at = dir; at < dir + size;) {
      const uint32_t page = p.U32(at), blockSize = p.U32(at + 4);
      ASSERT_GE(blockSize, 8u);
      EXPECT_EQ(page % 0x1000, 0u);
      for (uint32_t e = at + 8; e < at + blockSize; e += 2) {
        const uint16_t entry = p.U16(e);
        if (entry >> 12 == 0) continue;  // padding
        EXPECT_EQ(entry >> 12, 3);       // HIGHLOW
        sites.insert(p.ImageBase() + page + (entry & 0xFFF));
      }
      at += blockSize;
    }
    std::set<uint32_t> expected;
    for (uint32_t rva : ElfHighLowSites(elf)) expected.insert(kImageBase + rva);
    EXPECT_EQ(sites, expected);
  }
}

// The debug directory (index 6) holds one CodeView entry (type 2) inside the section, its
// data an NB10 record (signature, offset, time stamp, age) followed by the symbol file's name:
// what a PEI foundation's load log prints after the entry point.
TEST(ElfToPe32, ItsDebugDirectoryNamesTheSymbolFile) {
  const Pe32 p = FixturePe();
  const uint32_t entry = p.DirectoryRva(6);
  ASSERT_EQ(p.DirectorySize(6), 28u);
  EXPECT_EQ(entry % 4, 0u);
  EXPECT_GE(entry, p.DirectoryRva(5) + p.DirectorySize(5));  // after the relocations
  EXPECT_EQ(p.U32(entry + 12), 2u);                          // CodeView
  const uint32_t size = p.U32(entry + 16), rva = p.U32(entry + 20);
  EXPECT_EQ(p.U32(entry + 24), rva);  // file offset: the RVA
  EXPECT_EQ(size, 16 + kSymbolFile.size() + 1);
  ASSERT_LE(rva + size, p.SectionRva(0) + p.SectionVirtualSize(0));  // inside the section
  EXPECT_EQ(std::string(p.bytes.begin() + rva, p.bytes.begin() + rva + 4), "NB10");
  EXPECT_EQ(std::string(p.bytes.begin() + rva + 16, p.bytes.begin() + rva + size),
            kSymbolFile + std::string(1, '\0'));
}

// The TE a firmware build makes of a PE32 image replaces the headers up to the first section
// header (StrippedSize) by its 40-byte header; that TE runs unrelocated where ElfToTe's does.
TEST(ElfToPe32, ItsTeRunsInPlaceWhereOursDoes) {
  const Pe32 p = FixturePe();
  const uint32_t stripped = p.sections;
  EXPECT_EQ(p.ImageBase() + stripped - 40, FixtureTe().LinkedAddress());
  // Its section follows the TE header and the section header, as in ours.
  EXPECT_EQ(p.SectionRva(0) - stripped + 40, 80u);
  EXPECT_EQ(FixtureTe().FileOffset(FixtureTe().Sections()[0].VirtualAddress), 80u);
}

TEST(ElfToPe32, RefusesWhatElfToTeRefuses) {
  const std::vector<uint8_t> writable = WithWritableRdata();
  std::vector<uint8_t> gotoff = FixtureElf();
  gotoff[ElfSection(gotoff, ElfSectionIndex(gotoff, ".rel.text")).Offset +
         offsetof(Elf32Rel, Info)] = 9;
  std::vector<uint8_t> truncated = FixtureElf();
  truncated.resize(20);
  const struct {
    const char* fault;
    std::vector<uint8_t> elf;
  } cases[] = {{"writable section .rdata", writable},
               {"R_386_GOTOFF", gotoff},
               {"truncated ELF header", truncated}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ExpectFormatError([&] { image::ElfToTe(c.elf); }, c.fault);
    ExpectFormatError([&] { image::ElfToPe32(c.elf, kSymbolFile); }, c.fault);
  }
}

TEST(ElfToPe32, RefusesAFirstSectionOffItsSectionAlignment) {
  const std::vector<uint8_t> elf = WithCodeMoved(4);
  image::ElfToTe(elf);  // 4-byte aligned is enough for TE
  ExpectFormatError([&] { image::ElfToPe32(elf, kSymbolFile); }, "is not on the 16-byte section alignment");
}

}  // namespace
