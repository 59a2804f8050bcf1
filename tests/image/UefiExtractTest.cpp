// UEFIExtract, an outside reader, on the built module volume and on one built here with the
// other dependency expression: the file, its sections and checksums as it reports them, no
// warnings, and the TE it extracts byte-identical to the image rebased for where it lies; and
// on what fwpack insert writes into the firmware fixtures' containers.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "Command.h"
#include "FirmwareFixture.h"
#include "UefiExtractReport.h"
#include "image/Edit.h"
#include "image/Insert.h"
#include "image/Volume.h"

namespace {

using namespace image_test;
namespace fs = std::filesystem;

// UEFIExtract prints this for any image without a volume top file (the reset-vector file at the
// top of a boot volume); ours holds only the module, so it is the one line allowed.
constexpr const char* kNoTopFileNotice =
    "parse: not a single Volume Top File is found, the image may be corrupted";

using Row = testsupport::UefiExtractRow;
using testsupport::ReadText;
using testsupport::Trim;

// The rest of the line that starts with key in an info.txt, or "" when there is none.
std::string Field(const std::string& info, const std::string& key) {
  const size_t at = ("\n" + info).find("\n" + key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return info.substr(from, info.find('\n', from) - from);
}

// The one directory under root whose name ends with suffix (dump folders are "N name").
fs::path DumpDir(const fs::path& root, const std::string& suffix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(entry.path());
    }
  }
  EXPECT_EQ(found.size(), 1u) << "dump folders ending in \"" << suffix << "\"";
  return found.empty() ? root : found.front();
}

class UefiExtract : public TempDirTest {
 protected:
  void SetUp() override {
    if (!fs::exists(UEFIEXTRACT_PATH)) {
      GTEST_SKIP() << "UEFIExtract (Debian package uefitool-cli) is not installed at "
                   << UEFIEXTRACT_PATH;
    }
    TempDirTest::SetUp();
  }

  // Runs UEFIExtract on a copy of volume in the test's directory (it writes its report and
  // .dump folder beside the image); returns the lines it printed other than kNoTopFileNotice.
  std::vector<std::string> Extract(const std::vector<uint8_t>& volume) {
    fs::remove_all(dir_ / "image.fv.dump");
    image::WriteFile((dir_ / "image.fv").string(), volume);
    const testsupport::CommandResult run =
        testsupport::RunCommand("cd " + testsupport::ShellQuote(dir_.string()) + " && " +
                                testsupport::ShellQuote(UEFIEXTRACT_PATH) + " image.fv");
    const std::string out = run.out + run.err;
    EXPECT_EQ(run.status, 0) << out;
    std::vector<std::string> complaints;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (!Trim(line).empty() && line != kNoTopFileNotice) complaints.push_back(line);
    }
    return complaints;
  }
};

struct VolumeCase {
  const char* label;
  std::vector<uint8_t> volume;
  uint32_t base;
  image::TeImage te;  // as linked, before packaging
  image::PeimFileOptions file;
  const char* depex;  // as UEFIExtract prints the parsed expression
};

TEST_F(UefiExtract, ReadsTheModuleVolumeCleanly) {
  const image::PeimFileOptions fixtureFile = {"FixturePei", "2.5", 7, image::Depex::kTrue};
  const VolumeCase cases[] = {
      {"built MemoryInitPolicyPei.fv",
       image::ReadFile(MODULE_FV_PATH),
       MODULE_FV_BASE,
       image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH)),
       {},
       "PUSH 3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA\nEND"},
      {"fixture with --depex true at 0x00800000",
       image::BuildVolume({{"fixture.ffs", image::BuildPeimFile(FixtureTe(), fixtureFile)}},
                          {0x00800000, 0x8000, 0x1000}),
       0x00800000, FixtureTe(), fixtureFile, "TRUE\nEND"},
  };
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    EXPECT_EQ(Extract(c.volume), std::vector<std::string>{});

    // The report: our volume, the PEI module by GUID and name, then its sections in order.
    const std::vector<Row> rows = testsupport::ReadUefiExtractReport(dir_ / "image.fv.report.txt");
    const auto volume =
        std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.type == "Volume"; });
    ASSERT_NE(volume, rows.end());
    EXPECT_EQ(volume->subtype, "FFSv2");
    EXPECT_EQ(volume->name, "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
    const auto module = std::find_if(rows.begin(), rows.end(),
                                     [](const Row& r) { return r.subtype == "PEI module"; });
    ASSERT_NE(module, rows.end());
    EXPECT_EQ(module->type, "File");
    EXPECT_EQ(module->name, "AC0F2E15-0D7E-4054-AF60-06B574AA1245 | " + c.file.name);
    std::vector<std::string> sections;
    uint32_t teSectionBase = 0;
    for (auto r = module + 1; r != rows.end() && r->type == "Section"; ++r) {
      if (r->subtype == "TE image") teSectionBase = r->base;
      if (!(r->subtype == "Raw" && sections.size() == 1))
        sections.push_back(r->subtype);  // the pad before TE
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"PEI dependency", "TE image", "UI", "Version"}));

    // The dump: valid checksums, the dependency, name and version, and the TE as rebased.
    const fs::path dump = dir_ / "image.fv.dump";
    const std::string volumeInfo =
        ReadText(DumpDir(dump, " 8C8CE578-8A3D-4F1C-9935-896185C32DD3") / "info.txt");
    EXPECT_EQ(Field(volumeInfo, "Erase polarity: "), "1");
    EXPECT_TRUE(Field(volumeInfo, "Checksum: ").ends_with("h, valid")) << volumeInfo;
    const fs::path fileDir = DumpDir(dump, " " + c.file.name);
    const std::string fileInfo = ReadText(fileDir / "info.txt");
    EXPECT_EQ(Field(fileInfo, "File GUID: "), "AC0F2E15-0D7E-4054-AF60-06B574AA1245");
    EXPECT_EQ(Field(fileInfo, "Subtype: "), "PEI module");
    EXPECT_EQ(Field(fileInfo, "State: "), "F8h");
    EXPECT_TRUE(Field(fileInfo, "Header checksum: ").ends_with("h, valid")) << fileInfo;
    EXPECT_TRUE(Field(fileInfo, "Data checksum: ").ends_with("h, valid")) << fileInfo;
    EXPECT_NE(ReadText(DumpDir(fileDir, " PEI dependency section") / "info.txt")
                  .find(std::string("Parsed expression:\n") + c.depex + "\n"),
              std::string::npos);
    EXPECT_NE(
        ReadText(DumpDir(fileDir, " UI section") / "info.txt").find("Text: " + c.file.name + "\n"),
        std::string::npos);
    EXPECT_NE(ReadText(DumpDir(fileDir, " Version section") / "info.txt")
                  .find("Build number: " + std::to_string(c.file.build) +
                        "\nVersion string: " + c.file.version),
              std::string::npos);
    const uint32_t teAddress = c.base + teSectionBase + image::kFfsSectionHeaderSize;
    EXPECT_EQ(teAddress % 32, 0u);
    EXPECT_EQ(image::ReadFile((DumpDir(fileDir, " TE image section") / "body.bin").string()),
              c.te.Rebased(teAddress).Bytes());
  }
}

TEST_F(UefiExtract, ComplainsAboutABrokenChecksumAsThisTestExpects) {
  // Guards the check above: a fault UEFIExtract sees must show up among the lines it printed.
  std::vector<uint8_t> volume = image::BuildVolume(
      {{"m.ffs", image::BuildPeimFile(FixtureTe(), {})}}, {0xFFFF0000, 0x10000, 0x1000});
  volume[0x100] ^= 0x01;
  const std::vector<std::string> complaints = Extract(volume);
  ASSERT_EQ(complaints.size(), 1u);
  EXPECT_NE(complaints[0].find("invalid data checksum"), std::string::npos) << complaints[0];
}

// Images the insertion rewrites through each container it reads, and after padding: both the
// input and the output read without a message.
TEST_F(UefiExtract, ReadsWhatInsertWritesWithoutAMessage) {
  struct Case {
    std::string label;
    std::vector<uint8_t> image;
  };
  std::vector<Case> cases = {
      {"a CRC32 section", Crc32Image()},
      {"a PEI volume with an extended header", CompressedImage(PeiVolumeWithExtHeader(20))},
      {"a PEI volume declaring 16 bytes weakly",
       CompressedImage(
           WithHeaderField(PeiVolume(), offsetof(image::FvHeader, Attributes),
                           image::kFvWrittenAttributes | 4 << 16 | image::kFvWeakAlignment))},
  };
  for (size_t noise = 0; noise < 8; ++noise) {
    const std::vector<uint8_t> compressed =
        Compress(SectionStream(PeiVolume({NoiseFile(64 + noise)})));
    const size_t padding = (4 - (24 + compressed.size()) % 4) % 4;
    cases.push_back({"padding " + std::to_string(padding) + " after noise " + std::to_string(noise),
                     Concat(PaddedMainVolume(compressed, padding), SecVolume())});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Extract(c.image), std::vector<std::string>{}) << "the input";
    const image::InsertResult r = image::InsertPeims(c.image, {{"m.te", FixtureTe(), {}}});
    EXPECT_EQ(Extract(r.image), std::vector<std::string>{}) << "the output";
  }
}

// What remove and replace write, through the compressed PEI volume, and an insertion into a
// pad file's space (a volume laid out as GenFv lays one, no free space after its last file):
// read without a message, as their inputs are.
TEST_F(UefiExtract, ReadsWhatRemoveAndReplaceWriteWithoutAMessage) {
  const image::Guid first = NamedGuid(0xF1F1F100), last = NamedGuid(0xF1F1F1FF);
  const std::vector<uint8_t> image = CompressedImage(
      PeiVolume({TeFile(first, image::kFfsTypePeim), TeFile(last, image::kFfsTypePeim)}));
  image::PeimFileOptions grown;
  grown.fileName = first;
  grown.name = std::string(100, 'G');
  const std::vector<uint8_t> pad = image::BuildFfsFile(image::kPadFileGuid, image::kFfsTypePad, 8,
                                                       std::vector<uint8_t>(0x1000, 0xFF));
  const std::vector<image::VolumeInput> genFv = {
      {"core", TeFile(kCoreGuid, image::kFfsTypePeiCore)},
      {"pad", pad},
      {"top", image::BuildFfsFile(NamedGuid(0x70970970), image::kFfsTypeRaw, 8,
                                  std::vector<uint8_t>(40))}};
  const uint64_t end =
      image::ParseVolume(image::BuildVolume(genFv, {kPeiRunAddress, 0x8000, 8})).FreeOffset;
  const std::vector<uint8_t> padded =
      CompressedImage(image::BuildVolume(genFv, {kPeiRunAddress, static_cast<uint32_t>(end), 8}));
  const struct {
    const char* label;
    std::vector<uint8_t> input, output;
  } cases[] = {
      {"the first PEIM removed", image, image::RemoveFile(image, first).image},
      {"the last PEIM removed", image, image::RemoveFile(image, last).image},
      {"the first replaced by a larger build", image,
       image::ReplacePeim(image, {"grown.te", FixtureTe(), grown}).image},
      {"inserted into a pad file", padded,
       image::InsertPeims(padded, {{"m.te", FixtureTe(), {}}}).image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Extract(c.input), std::vector<std::string>{}) << "the input";
    EXPECT_EQ(Extract(c.output), std::vector<std::string>{}) << "the output";
  }
}

// Guards the cases above and the refusals of the insertion tests: the damage they refuse is
// what UEFIExtract sees too.
TEST_F(UefiExtract, ComplainsAboutWhatTheInsertionRefuses) {
  const std::vector<uint8_t> stream = SectionStream(PeiVolume());
  const struct {
    const char* label;
    std::vector<uint8_t> image;
  } cases[] = {
      {"a CRC32 section of a wrong CRC", Crc32Image(1)},
      {"a 128-byte aligned file in a volume declaring 16",
       CompressedImage(WithHeaderField(PeiVolume(), offsetof(image::FvHeader, Attributes),
                                       image::kFvWrittenAttributes | 4 << 16))},
      {"four zero bytes after the last section",
       Concat(PaddedMainVolume(Compress(stream), 4), SecVolume())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(Extract(c.image).empty());
  }
}

}  // namespace
