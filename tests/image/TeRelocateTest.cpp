// Load-address arithmetic, Relocated and Rebased on the converted fixture.
#include "Fixture.h"

namespace {

using namespace image_test;
using image::TeImage;

constexpr uint32_t kXip = TE_FIXTURE_XIP_ADDRESS;

TeImage Fixture() { return TeImage::Parse(image::ElfToTe(FixtureElf())); }

TEST(TeAddresses, FollowTheTeHeader) {
  const TeImage te = Fixture();
  const uint32_t base = static_cast<uint32_t>(te.Header().ImageBase);
  EXPECT_EQ(te.RvaZeroAddress(kXip), base);
  EXPECT_EQ(te.RvaZeroAddress(0x00100000), 0x00100000u - 0x88 + 40);
  EXPECT_EQ(te.EntryAddress(0x00100000), 0x00100000u - 0x88 + 40 + te.Header().AddressOfEntryPoint);
  EXPECT_EQ(te.RelocationDelta(kXip + 0x1000), 0x1000u);
  EXPECT_EQ(te.RelocationDelta(kXip - 0x1000), 0xFFFFF000u);  // wraps
  EXPECT_EQ(te.FileOffset(0xB0), 0x50u);
  // Wrap-around at the top and bottom of the address space.
  EXPECT_EQ(te.RvaZeroAddress(0x10), 0x10u - 0x60u);
  EXPECT_EQ(te.RelocationDelta(0x60), 0u - base);
}

TEST(Relocated, AtTheLinkedAddressChangesNothing) {
  const TeImage te = Fixture();
  EXPECT_EQ(te.Relocated(kXip), te.Bytes());
}

TEST(Relocated, AddsTheDeltaAtEverySiteAndNowhereElse) {
  const TeImage te = Fixture();
  ASSERT_FALSE(te.HighLowSites().empty());
  for (uint32_t address : {0x00100000u, 0xFFF00000u, kXip + 0x20u, 0x0u}) {
    SCOPED_TRACE(address);
    const uint32_t delta = te.RelocationDelta(address);
    const std::vector<uint8_t> out = te.Relocated(address);
    ASSERT_EQ(out.size(), te.Bytes().size());
    std::vector<bool> isSite(out.size(), false);
    for (uint32_t rva : te.HighLowSites()) {
      const uint32_t at = te.FileOffset(rva);
      EXPECT_EQ(Load32(out, at), Load32(te.Bytes(), at) + delta);
      for (int i = 0; i < 4; ++i) isSite[at + i] = true;
    }
    for (size_t i = 0; i < out.size(); ++i) {
      if (!isSite[i]) {
        EXPECT_EQ(out[i], te.Bytes()[i]) << "byte " << i;
      }
    }
  }
}

TEST(Relocated, PointsTheFunctionTableAtTheMovedCode) {
  // kOperations in .rdata holds the addresses of functions in .text: after relocation each
  // still points inside .text at its new address. The TE image has one section for code and
  // data, so where .text lies comes from the ELF.
  const TeImage te = Fixture();
  const std::vector<uint8_t> elf = FixtureElf();
  const Elf32SectionHeader text = ElfSection(elf, ElfSectionIndex(elf, ".text"));
  const Elf32SectionHeader rdata = ElfSection(elf, ElfSectionIndex(elf, ".rdata"));
  const uint32_t textRva = text.Address - static_cast<uint32_t>(te.Header().ImageBase);
  const uint32_t rdataRva = rdata.Address - static_cast<uint32_t>(te.Header().ImageBase);
  const uint32_t address = 0x00200000;
  const std::vector<uint8_t> out = te.Relocated(address);
  int codePointersInData = 0;
  for (uint32_t rva : te.HighLowSites()) {
    const uint32_t target = Load32(out, te.FileOffset(rva)) - te.RvaZeroAddress(address);
    if (rva >= rdataRva && rva < rdataRva + rdata.Size && target >= textRva &&
        target < textRva + text.Size) {
      ++codePointersInData;
    }
  }
  EXPECT_EQ(codePointersInData, 3);  // Twice, Square, Negate
}

TEST(Rebased, RunsUnrelocatedAtTheNewAddress) {
  const TeImage te = Fixture();
  for (uint32_t address : {0x00100000u, 0xFFF80000u, kXip, 0x7FFFFFF0u}) {
    SCOPED_TRACE(address);
    const TeImage rebased = te.Rebased(address);
    EXPECT_EQ(rebased.RelocationDelta(address), 0u);
    EXPECT_EQ(rebased.HighLowSites(), te.HighLowSites());
    // Every relocation site moved by the delta, ImageBase the new RVA-0 address, nothing
    // else changed.
    std::vector<uint8_t> expected = te.Bytes();
    const uint32_t delta = address - kXip;
    for (uint32_t rva : te.HighLowSites()) {
      Store32(expected, te.FileOffset(rva), Load32(te.Bytes(), te.FileOffset(rva)) + delta);
    }
    const uint64_t base = address - 0x88 + 40;
    std::memcpy(expected.data() + offsetof(image::TeHeader, ImageBase), &base, 8);
    EXPECT_EQ(rebased.Bytes(), expected);
    // Relocating the rebased image for the original address restores the original sites.
    EXPECT_EQ(rebased.Rebased(kXip).Bytes(), te.Bytes());
  }
}

}  // namespace
