// FFS files: the module's PEIM file layout and contents, the reader's checks, alignments, GUID
// text.
#include <optional>

#include "Fixture.h"
#include "image/Ffs.h"
#include "module/policy/PolicyRecords.h"

namespace {

using namespace image_test;
using image::FfsFile;
using image::FfsSection;

// Widens each character with a zero high byte, which is right for ASCII only, and ends with a
// 16-bit zero. "Ab" gives 41 00 62 00 00 00, and an empty string still gives two zero bytes.
std::vector<uint8_t> Utf16(const std::string& text) {
  std::vector<uint8_t> out;
  for (char c : text) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
  out.insert(out.end(), {0, 0});
  return out;
}

// Size counts from the start of the section header, so the end is Offset + Size while the data
// starts at DataOffset(). Padding up to the next section is not included.
std::vector<uint8_t> SectionData(const std::vector<uint8_t>& file, const FfsSection& s) {
  return {file.begin() + s.DataOffset(), file.begin() + s.Offset + s.Size};
}

struct PeimCase {
  const char* label;
  image::PeimFileOptions options;
  std::vector<uint8_t> depex;
  // Cases that do not set a file name of their own expect the module's GUID.
  image::Guid fileName = image::kModuleFileGuid;
};

// A file name and a PPI of the consumer's kind: the policy PPI,
// 150CE416-EE63-46B6-8BA3-7322BBE04637.
const image::Guid kOtherFileName = {
    0x5A1F2E64, 0x3C7B, 0x4D2E, {0x9B, 0x41, 0x7E, 0x0C, 0x6A, 0x8D, 0x9F, 0x13}};
// Taken from the module's own header, so the dependency bytes expected below are checked against
// the GUID the module code uses.
const image::Guid kPolicyPpi = MEMORY_INIT_POLICY_PPI_GUID;

std::vector<uint8_t> VariablePpiDepex() {
  // PUSH, the GUID as stored (3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA), END.
  return {0x02, 0xC6, 0x90, 0xDC, 0x3C, 0xFB, 0x13, 0x75, 0x4A,
          0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA, 0x08};
}

// Builds a file from each set of options and reads it back. ParseWholeFfsFile also verifies sizes
// and checksums, so a badly sealed file throws before the field checks are reached.
TEST(PeimFile, HoldsTheSectionsInOrderWithTheTeHeaderOn32Bytes) {
  const image::TeImage te = FixtureTe();
  const PeimCase cases[] = {
      {"defaults", {}, VariablePpiDepex()},
      {"depex true", {"Other", "2.5 beta", 513, image::Depex::kTrue}, {0x06, 0x08}},
      {"odd-length name", {"Ab", "", 65535, image::Depex::kVariablePpi}, VariablePpiDepex()},
      {"depex on another PPI, another file name",
       {"PolicyDump", "1.0", 0, image::Depex::kPpi, kPolicyPpi, kOtherFileName},
       {0x02, 0x16, 0xE4, 0x0C, 0x15, 0x63, 0xEE, 0xB6, 0x46, 0x8B, 0xA3, 0x73, 0x22, 0xBB, 0xE0,
        0x46, 0x37, 0x08},
       kOtherFileName},
  };
  for (const PeimCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> bytes = image::BuildPeimFile(te, c.options);
    const FfsFile file = image::ParseWholeFfsFile(bytes);
    EXPECT_EQ(file.Header.Name, c.fileName);
    EXPECT_EQ(file.Header.Type, image::kFfsTypePeim);
    EXPECT_EQ(file.Header.Attributes, 0x40 | 2 << 3);  // data checksum, 128-byte data alignment
    // State bits are stored inverted where erased flash reads as ones: header construction, header
    // valid and data valid together are 0x07, and its complement in a byte is 0xF8.
    EXPECT_EQ(file.Header.State, 0xF8);
    EXPECT_EQ(file.DataAlignment(), 128u);

    std::vector<FfsSection> sections = image::ParseFfsSections(bytes, file);
    ASSERT_GE(sections.size(), 4u);
    // A raw section may stand after the dependency to push the TE image onto its boundary. With
    // the 18-byte dependency, the next section would start 24 bytes into the data and the TE
    // header at 28; a 4-byte raw section moves it to 32. It is dropped here so that the indexes
    // below hold for each case.
    if (sections[1].Type == image::kSectionRaw) sections.erase(sections.begin() + 1);
    ASSERT_EQ(sections.size(), 4u);
    // Parses again because the list above may have lost its raw section, whose offset must be
    // aligned too.
    for (const FfsSection& s : image::ParseFfsSections(bytes, file)) EXPECT_EQ(s.Offset % 4, 0u);
    EXPECT_EQ(sections[0].Type, image::kSectionPeiDepex);
    EXPECT_EQ(SectionData(bytes, sections[0]), c.depex);
    EXPECT_EQ(sections[1].Type, image::kSectionTe);
    // The alignment counts from the end of the file header, since it is the file's data that a
    // volume places on the declared 128-byte boundary. An offset of 32 in the data then stays on
    // 32 bytes in the volume.
    EXPECT_EQ((sections[1].DataOffset() - image::kFfsFileHeaderSize) % 32, 0u);
    EXPECT_EQ(SectionData(bytes, sections[1]), te.Bytes());
    EXPECT_EQ(sections[2].Type, image::kSectionUserInterface);
    EXPECT_EQ(SectionData(bytes, sections[2]), Utf16(c.options.name));
    EXPECT_EQ(sections[3].Type, image::kSectionVersion);
    // The version section starts with the build number as a little-endian 16-bit value, before the
    // text: 513 is stored as 01 02.
    std::vector<uint8_t> version = {static_cast<uint8_t>(c.options.build),
                                    static_cast<uint8_t>(c.options.build >> 8)};
    const std::vector<uint8_t> text = Utf16(c.options.version);
    version.insert(version.end(), text.begin(), text.end());
    EXPECT_EQ(SectionData(bytes, sections[3]), version);
    // The last section ends the file, so the file size includes no trailing padding.
    EXPECT_EQ(sections[3].Offset + sections[3].Size, bytes.size());
  }
}

// An empty name is refused, although an empty version is accepted in the test above. Both texts
// are limited to printable ASCII, which shuts out the UTF-8 bytes of an accented letter as well as
// a newline.
TEST(PeimFile, RejectsNamesAndVersionsItCannotWrite) {
  const image::TeImage te = FixtureTe();
  ExpectFormatError(
      [&] {
        image::BuildPeimFile(te, {"", "1.0", 0, image::Depex::kTrue});
      },
      "module name is empty");
  ExpectFormatError(
      [&] {
        image::BuildPeimFile(te, {"Caf\xC3\xA9", "1.0", 0, image::Depex::kTrue});
      },
      "module name \"Caf");
  ExpectFormatError(
      [&] {
        image::BuildPeimFile(te, {"Name", "1.0\n", 0, image::Depex::kTrue});
      },
      "version \"1.0\n\" holds a character other than printable ASCII");
}

TEST(FfsFile, BuildsAndSealsWhatTheReaderAccepts) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> bytes = image::BuildFfsFile(image::kModuleFileGuid, 0x01, 16, data);
  ASSERT_EQ(bytes.size(), 24u + data.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 24, bytes.end()), data);
  uint8_t headerSum = 0, dataSum = 0;
  // Bytes 0x11 (data checksum) and 0x17 (state) count as zero in the header sum. The header
  // checksum at 0x10 is included, which is what brings the 8-bit sum to 0.
  for (size_t i = 0; i < 24; ++i) headerSum += (i == 0x11 || i == 0x17) ? 0 : bytes[i];
  for (size_t i = 24; i < bytes.size(); ++i) dataSum += bytes[i];
  EXPECT_EQ(headerSum, 0);
  // The data bytes sum to 15, so the stored checksum has to be 0xF1 for the total to wrap to 0.
  EXPECT_EQ(static_cast<uint8_t>(dataSum + bytes[0x11]), 0);
  // The size has 24 bits; the mask removes the state byte, which is the top byte of the same
  // 32-bit word.
  EXPECT_EQ(Load32(bytes, 0x14) & 0xFFFFFF, bytes.size());
  EXPECT_EQ(image::ParseWholeFfsFile(bytes).DataAlignment(), 16u);
}

// A fault made in a good PEIM file, and what the reader must say about it.
struct FileFault {
  const char* fault;
  // A plain function pointer, so the lambdas in the table cannot capture anything and work on the
  // bytes they are given.
  void (*apply)(std::vector<uint8_t>&);
};

// Writes the three size bytes and leaves the state byte behind them untouched. Checksums are not
// renewed, so a case that needs to get past them calls Reseal afterwards.
void SetSize(std::vector<uint8_t>& b, uint32_t size) {
  b[0x14] = static_cast<uint8_t>(size);
  b[0x15] = static_cast<uint8_t>(size >> 8);
  b[0x16] = static_cast<uint8_t>(size >> 16);
}

// Renews the checksums after a change, to reach the checks behind them.
void Reseal(std::vector<uint8_t>& b) { image::SealFfsFile(b, 0); }

TEST(FfsFile, ReaderNamesEachFault) {
  const std::vector<uint8_t> good = image::BuildPeimFile(FixtureTe(), {});
  const FileFault faults[] = {
      {"bad data checksum", [](std::vector<uint8_t>& b) { b[b.size() - 1] ^= 1; }},
      {"bad header checksum", [](std::vector<uint8_t>& b) { b[0] ^= 1; }},
      {"bad header checksum", [](std::vector<uint8_t>& b) { b[0x13] ^= 0x08; }},
      {"state 0xFC is not that of a valid (0xF8), marked-for-update (0xF0) or deleted (0xE8) file",
       [](std::vector<uint8_t>& b) { b[0x17] = 0xFC; }},
      {"data checksum 0x0 should be 0xAA",
       [](std::vector<uint8_t>& b) {
         b[0x13] &= ~0x40;
         Reseal(b);
         b[0x11] = 0;
       }},
      {"smaller than its 24-byte header", [](std::vector<uint8_t>& b) { SetSize(b, 23); }},
      {"runs past the end",
       [](std::vector<uint8_t>& b) { SetSize(b, static_cast<uint32_t>(b.size() + 1)); }},
      {"is not the input's", [](std::vector<uint8_t>& b) { b.push_back(0xFF); }},
      {"runs past the end (0x0)", [](std::vector<uint8_t>& b) { b.clear(); }},
      // The first section (the dependency, at file offset 0x18) made too large, too small,
      // extended.
      {"section of type 0x1B at file offset 0x18: size 0x",
       [](std::vector<uint8_t>& b) {
         b[0x1A] = 0x10;
         Reseal(b);
       }},
      {"size 0x3 is smaller than 4",
       [](std::vector<uint8_t>& b) {
         b[0x18] = 3;
         b[0x19] = b[0x1A] = 0;
         Reseal(b);
       }},
      {"has an extended size",
       [](std::vector<uint8_t>& b) {
         b[0x18] = b[0x19] = b[0x1A] = 0xFF;
         Reseal(b);
       }},
      {"runs past the end of the file",
       [](std::vector<uint8_t>& b) {
         b.resize(b.size() + 3, 0);
         SetSize(b, static_cast<uint32_t>(b.size()));
         Reseal(b);
       }},
  };
  for (const FileFault& f : faults) {
    SCOPED_TRACE(f.fault);
    std::vector<uint8_t> bytes = good;
    f.apply(bytes);
    ExpectFormatError([&] { image::ParseFfsSections(bytes, image::ParseWholeFfsFile(bytes)); },
                      f.fault);
  }
}

TEST(FfsFile, MessagesNameTheFileAndItsOffset) {
  std::vector<uint8_t> bytes = image::BuildPeimFile(FixtureTe(), {});
  // Offset 100 lies behind the 24-byte header, so the header checksum stays good and the GUID in
  // the message is still the right one.
  bytes[100] ^= 0xFF;
  ExpectFormatError([&] { image::ParseWholeFfsFile(bytes); },
                    "file AC0F2E15-0D7E-4054-AF60-06B574AA1245 at offset 0x0: bad data checksum");
}

TEST(FfsAlignment, EncodesEachDeclarableAlignment) {
  const uint32_t alignments[] = {8, 16, 128, 512, 1024, 4096, 32768, 65536};
  for (uint8_t bits = 0; bits < 8; ++bits) {
    EXPECT_EQ(image::FfsAlignmentAttribute(alignments[bits]), bits << 3);
    // 0x47 sets bits on both sides of the three-bit field at bits 3 to 5, so decoding has to mask
    // them: for index 5, 0x28 | 0x47 = 0x6F must still give 4096.
    EXPECT_EQ(image::FfsDataAlignment(static_cast<uint8_t>(bits << 3 | 0x47)), alignments[bits]);
  }
  // 32 and 256 are powers of two but have no code in the table above, so a request for them is
  // refused, not rounded up.
  for (uint32_t bad : {0u, 1u, 4u, 32u, 256u, 131072u}) {
    SCOPED_TRACE(bad);
    ExpectFormatError([&] { image::FfsAlignmentAttribute(bad); }, "is not one a file can declare");
  }
}

TEST(Guid, TextFollowsTheStoredLayout) {
  // 150CE416-EE63-46B6-8BA3-7322BBE04637 is stored as 16 E4 0C 15 63 EE B6 46 8B A3 73 22 BB E0
  // 46 37.
  const uint8_t stored[16] = {0x16, 0xE4, 0x0C, 0x15, 0x63, 0xEE, 0xB6, 0x46,
                              0x8B, 0xA3, 0x73, 0x22, 0xBB, 0xE0, 0x46, 0x37};
  image::Guid guid;
  // Copying raw bytes shows the stored order: the first three fields are little-endian, so 16 E4
  // 0C 15 prints as 150CE416, while the last eight bytes print in the order they are stored.
  std::memcpy(&guid, stored, sizeof(guid));
  EXPECT_EQ(image::GuidText(guid), "150CE416-EE63-46B6-8BA3-7322BBE04637");
  EXPECT_EQ(image::GuidText(image::kModuleFileGuid), "AC0F2E15-0D7E-4054-AF60-06B574AA1245");
  EXPECT_EQ(image::GuidText(image::kReadOnlyVariablePpiGuid),
            "3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA");
}

TEST(Guid, ParsesTheRegistryFormInEitherCase) {
  for (const char* text :
       {"150CE416-EE63-46B6-8BA3-7322BBE04637", "150ce416-ee63-46b6-8ba3-7322bbe04637"}) {
    SCOPED_TRACE(text);
    const std::optional<image::Guid> guid = image::ParseGuid(text);
    ASSERT_TRUE(guid.has_value());
    EXPECT_EQ(*guid, kPolicyPpi);
  }
  // Besides wrong lengths, the list has a misplaced hyphen at the right total length, a digit
  // outside hexadecimal, a plus sign that a general number parser might accept, and a space in
  // place of a hyphen.
  for (const char* bad :
       {"", "150CE416-EE63-46B6-8BA3-7322BBE0463", "150CE416-EE63-46B6-8BA3-7322BBE046370",
        "150CE416EE63-46B6-8BA3-7322BBE04637-", "150CE416-EE63-46B6-8BA3-7322BBE0463G",
        "+50CE416-EE63-46B6-8BA3-7322BBE04637", "150CE416-EE63-46B6-8BA3 7322BBE04637"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(image::ParseGuid(bad).has_value());
  }
}

}  // namespace
