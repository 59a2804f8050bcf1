// TeImage::Parse: accepts the converted fixture and rejects malformed images by name.
#include <cctype>
#include <functional>

#include "Fixture.h"

namespace {

using namespace image_test;
using image::SectionHeader;
using image::TeHeader;
using image::TeImage;

// Returns a fresh image on each call, so a test can damage its bytes without touching another's.
std::vector<uint8_t> GoodTe() { return image::ElfToTe(FixtureElf()); }

// File offset of a field in a section header. The headers follow the 40-byte TE header directly,
// so VirtualSize, 8 bytes into its header, is at 40 + 0 + 8 = 48 for section 0.
size_t SectionField(uint32_t index, size_t field) {
  return 40 + index * sizeof(SectionHeader) + field;
}

// TE file offset of the first relocation block of the fixture.
size_t RelocOffset(const std::vector<uint8_t>& te) {
  // Parsing throws on a malformed image, so the offset must be taken while the bytes are still
  // good. FileOffset is needed because the header holds an RVA: with a StrippedSize of 0x88, RVA
  // 0xB0 lies at 0xB0 - 0x88 + 40 = 0x50.
  const TeImage image = TeImage::Parse(te);
  return image.FileOffset(image.Header().BaseRelocationRva);
}

// Drops the fixture's relocations, which end its section, so that the 4 bytes before the
// section's end in the file become padding; returns the RVA of the first of them.
uint32_t MakePadding(std::vector<uint8_t>& te) {
  const TeImage image = TeImage::Parse(te);
  const SectionHeader& section = image.Sections().front();
  // For a section at 0xB0 with 0x100 bytes in the file, the end is 0x1B0 and the padding starts at
  // 0x1AC.
  const uint32_t padding = section.VirtualAddress + section.SizeOfRawData - 4;
  // The directory has to go before the section shrinks, or it would reach into the new padding and
  // could be refused ahead of the entry point.
  Store32(te, offsetof(TeHeader, BaseRelocationRva), 0);
  Store32(te, offsetof(TeHeader, BaseRelocationSize), 0);
  // Only VirtualSize shrinks, to SizeOfRawData - 4 (0xFC in the example above). The bytes stay in
  // the file, so the checks on the section's file range still pass.
  Store32(te, SectionField(0, offsetof(SectionHeader, VirtualSize)),
          padding - section.VirtualAddress);
  return padding;
}

// RVA just past the section's data in the file.
uint32_t SectionEnd(const std::vector<uint8_t>& te) {
  // Counts the bytes in the file and not VirtualSize. The fixture has a single section, so this is
  // also the end of the image's data.
  const TeImage image = TeImage::Parse(te);
  return image.Sections().front().VirtualAddress + image.Sections().front().SizeOfRawData;
}

// A HIGHLOW entry for the first relocation block (page 0) pointing into the directory itself.
uint16_t EntryIntoRelocationDirectory(const std::vector<uint8_t>& te) {
  // The top four bits hold type 3, HIGHLOW, and the low twelve the offset in the page: a directory
  // at RVA 0x2A0 gives 0x32A0. With page 0 the entry reaches the directory only while its RVA is
  // below 0x1000.
  return static_cast<uint16_t>(0x3000 | (TeImage::Parse(te).Header().BaseRelocationRva & 0xFFF));
}

// One way to damage a good image, and the complaint it must cause.
struct Malformed {
  const char* name;
  // Edits the bytes in place and may also shorten them.
  std::function<void(std::vector<uint8_t>&)> mutate;
  const char* fault;  // must appear in the message
};

// Each case breaks one thing and has to leave the checks made before it satisfied, or another
// fault would be named. In the relocation cases RelocOffset(b) is the block's page RVA, + 4 its
// size and + 8 its first entry, whose top four bits are the type: 0xA100 is type 10 at offset
// 0x100.
const Malformed kMalformed[] = {
    {"empty file", [](auto& b) { b.clear(); }, "truncated TE header"},
    {"truncated header", [](auto& b) { b.resize(39); }, "truncated TE header"},
    {"bad signature", [](auto& b) { b[0] = 'M'; }, "signature"},
    {"wrong machine", [](auto& b) { Store16(b, offsetof(TeHeader, Machine), 0x8664); },
     "wrong machine"},
    {"zero sections", [](auto& b) { b[offsetof(TeHeader, NumberOfSections)] = 0; },
     "zero sections"},
    {"too many sections", [](auto& b) { b[offsetof(TeHeader, NumberOfSections)] = 200; },
     "too many sections"},
    {"section headers past the end",
     [](auto& b) {
       // Nine headers need 40 + 9 * 40 = 400 bytes and the file is cut to 200, while nine is still
       // few enough to pass the limit on sections.
       b[offsetof(TeHeader, NumberOfSections)] = 9;
       b.resize(200);
     },
     "section headers"},
    {"StrippedSize below 40", [](auto& b) { Store16(b, offsetof(TeHeader, StrippedSize), 39); },
     "StrippedSize"},
    {"ImageBase above 4 GiB", [](auto& b) { b[offsetof(TeHeader, ImageBase) + 4] = 1; },
     "ImageBase"},
    {"section data past the end of the file", [](auto& b) { b.resize(b.size() - 1); },
     "outside the file"},
    {"section data size huge",
     [](auto& b) {
       // Added to a start of 0xB0 in 32 bits, this size wraps to 0xA0 and would seem to fit; the
       // check must not be fooled by that.
       Store32(b, SectionField(0, offsetof(SectionHeader, SizeOfRawData)), 0xFFFFFFF0);
     },
     "outside the file"},
    {"section data before the image start",
     [](auto& b) {
       // RVA 0x20 would lie at 0x20 - 0x88 + 40, which is below zero. Both fields change together
       // so that they still agree and the mismatch tested next is not what gets reported.
       Store32(b, SectionField(0, offsetof(SectionHeader, VirtualAddress)), 0x20);
       Store32(b, SectionField(0, offsetof(SectionHeader, PointerToRawData)), 0x20);
     },
     "outside the file"},
    {"section data not at its RVA",
     [](auto& b) { Store32(b, SectionField(0, offsetof(SectionHeader, PointerToRawData)), 0xC0); },
     "not at RVA - StrippedSize + 40"},
    {"section data over the headers",
     [](auto& b) {
       // 0x88 - 0x88 + 40 is file offset 40, exactly where the first section header starts.
       Store32(b, SectionField(0, offsetof(SectionHeader, VirtualAddress)), 0x88);
       Store32(b, SectionField(0, offsetof(SectionHeader, PointerToRawData)), 0x88);
     },
     "overlaps the section headers"},
    {"VirtualSize beyond the file data",
     [](auto& b) { Store32(b, SectionField(0, offsetof(SectionHeader, VirtualSize)), 0x1000); },
     "VirtualSize"},
    {"entry point outside every section",
     [](auto& b) { Store32(b, offsetof(TeHeader, AddressOfEntryPoint), 0x10); }, "entry point"},
    {"entry point in alignment padding",
     [](auto& b) { Store32(b, offsetof(TeHeader, AddressOfEntryPoint), MakePadding(b)); },
     "entry point"},
    {"relocation directory outside the image",
     [](auto& b) { Store32(b, offsetof(TeHeader, BaseRelocationSize), 0x1000); },
     "relocation directory"},
    {"relocation directory of 0xFFFFFF00 bytes",
     [](auto& b) { Store32(b, offsetof(TeHeader, BaseRelocationSize), 0xFFFFFF00); },
     "base relocation directory (RVA 0x"},
    {"relocation directory before the image",
     [](auto& b) { Store32(b, offsetof(TeHeader, BaseRelocationRva), 0x10); },
     "relocation directory"},
    {"debug directory outside the image",
     [](auto& b) {
       // The directory would end at RVA 0x100 + 0x10000 = 0x10100, beyond the image.
       Store32(b, offsetof(TeHeader, DebugRva), 0x100);
       Store32(b, offsetof(TeHeader, DebugSize), 0x10000);
     },
     "debug directory"},
    {"block size below 8", [](auto& b) { Store32(b, RelocOffset(b) + 4, 4); }, "smaller than 8"},
    {"block size zero", [](auto& b) { Store32(b, RelocOffset(b) + 4, 0); }, "smaller than 8"},
    {"block size odd", [](auto& b) { Store32(b, RelocOffset(b) + 4, 9); }, "not a multiple of 2"},
    {"block past the directory", [](auto& b) { Store32(b, RelocOffset(b) + 4, 0x1A); },
     "runs past the directory"},
    {"block header past the directory",
     [](auto& b) {
       // The first block fits, but 4 bytes remain, too few for another 8-byte block header: a
       // directory of 24 bytes would get a block of 20.
       Store32(b, RelocOffset(b) + 4, Load32(b, offsetof(TeHeader, BaseRelocationSize)) - 4);
     },
     "runs past the directory"},
    {"relocation site outside the image", [](auto& b) { Store32(b, RelocOffset(b), 0x7000); },
     "relocation site"},
    {"relocation site in the headers", [](auto& b) { Store16(b, RelocOffset(b) + 8, 0x3060); },
     "relocation site"},
    {"relocation site straddling the end",
     [](auto& b) {
       // A site is 4 bytes wide, so starting 2 before the end leaves its last 2 outside. The RVA
       // is not masked and must be below 0x1000, or it would spill into the type bits.
       Store16(b, RelocOffset(b) + 8, static_cast<uint16_t>(0x3000 | (SectionEnd(b) - 2)));
     },
     "relocation site"},
    {"relocation site in the relocation directory",
     [](auto& b) { Store16(b, RelocOffset(b) + 8, EntryIntoRelocationDirectory(b)); },
     "inside the base relocation directory"},
    {"unknown relocation type", [](auto& b) { Store16(b, RelocOffset(b) + 8, 0xA100); },
     "unknown relocation type 10"},
    {"HIGH relocation type", [](auto& b) { Store16(b, RelocOffset(b) + 8, 0x1100); },
     "unknown relocation type 1 "},
};

// GoogleTest finds this overload by the argument's type and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

class ParseRejects : public testing::TestWithParam<Malformed> {};

TEST_P(ParseRejects, NamingTheFault) {
  std::vector<uint8_t> bytes = GoodTe();
  // Shows that the image parses before the damage, so the error expected below comes from the
  // mutation alone.
  ASSERT_NO_THROW(TeImage::Parse(bytes));
  GetParam().mutate(bytes);
  ExpectFormatError([&] { TeImage::Parse(bytes); }, GetParam().fault);
}

// Test names may hold only letters, digits and underscores: "block size below 8" becomes
// block_size_below_8. Names must also be unique, so two cases may not differ in punctuation alone.
std::string CaseName(const testing::TestParamInfo<Malformed>& info) {
  std::string name;
  // The cast in the loop matters because isalnum is undefined for negative values, which a plain
  // char can hold.
  for (const char* p = info.param.name; *p; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Malformed, ParseRejects, testing::ValuesIn(kMalformed), CaseName);

TEST(Parse, AcceptsAnImageWithoutRelocations) {
  std::vector<uint8_t> bytes = GoodTe();
  // Only the size is cleared and the RVA stays, so a size of 0 is enough to mean that there are no
  // relocations.
  Store32(bytes, offsetof(TeHeader, BaseRelocationSize), 0);
  EXPECT_TRUE(TeImage::Parse(bytes).HighLowSites().empty());
}

}  // namespace
