// The module booted straight out of its PEIM file and its firmware volume, at its flash
// address, against the same image loaded and relocated elsewhere.
#include <gtest/gtest.h>

#include "ModuleBoot.h"
#include "TempFolder.h"
#include "image/Ffs.h"
#include "image/Te.h"
#include "image/Volume.h"

namespace moduletest {
namespace {

Json PeirunJson(const std::string& arguments, int expectedStatus = 0) {
  testsupport::CommandResult result =
      testsupport::RunCommand(std::string(PEIRUN_PATH) + " " + arguments + " --json --scenario " +
                              SCENARIO_DIR + "/every-path.json");
  EXPECT_EQ(result.status, expectedStatus) << arguments << "\n" << result.err;
  return result.status == 0 ? Json::parse(result.out) : Json();
}

// The shipped image: TE for IA-32, no writable section, sections at their execute-in-place
// offsets (the parser refuses anything else), base relocations present, and no imports: a
// TE image has no import directory, and nothing in it is left unresolved.
TEST(ShippedImage, IsReadyToExecuteInPlace) {
  image::TeImage te = image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH));
  EXPECT_EQ(te.Header().Machine, image::kMachineIa32);
  EXPECT_EQ(te.Header().Subsystem, 11);
  EXPECT_EQ(te.LinkedAddress(), 0xFFFC0000u);
  EXPECT_FALSE(te.HighLowSites().empty());
  constexpr uint32_t kWritable = 0x80000000u;
  for (const image::SectionHeader& section : te.Sections()) {
    EXPECT_EQ(section.Characteristics & kWritable, 0u) << section.Name;
  }
}

TEST(PackagedImage, RunsInPlaceFromItsVolumeAndFileWithTheSameResult) {
  Json relocated = PeirunJson(std::string(MODULE_TE_PATH) + " --base 0xFFF00000");
  ASSERT_FALSE(relocated.is_null());
  EXPECT_NE(relocated["relocation_delta"], 0);

  // A whole firmware image: a 4 KiB volume holding a raw file, then the module's volume.
  const std::vector<uint8_t> filler = image::BuildVolume(
      {{"filler", image::BuildFfsFile(image::Guid{0x5EC5EC00, 0, 0, {}}, image::kFfsTypeRaw, 8,
                                      std::vector<uint8_t>(64, 0x5E))}},
      {MODULE_FV_BASE - 0x1000u, 0x1000, 0x1000});
  std::vector<uint8_t> firmware = filler;
  const std::vector<uint8_t> volume = image::ReadFile(MODULE_FV_PATH);
  firmware.insert(firmware.end(), volume.begin(), volume.end());
  const std::string firmwarePath = testsupport::TempPath("packaged_firmware.fd").string();
  image::WriteFile(firmwarePath, firmware);

  struct Case {
    const char* name;
    std::string arguments;
    bool inPlace;  // the image was rebased for where it lies
  } cases[] = {
      {"whole firmware image holding the volume",
       firmwarePath + " --base " + std::to_string(MODULE_FV_BASE - 0x1000u), true},
      {"volume at the configured flash address",
       std::string(MODULE_FV_PATH) + " --base " + std::to_string(MODULE_FV_BASE), true},
      // The file's data, after its 24-byte header, on the 128 bytes it asks for.
      {"PEIM file with its data at 0xFFFE0000", std::string(MODULE_FFS_PATH) + " --base 0xFFFDFFE8",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json report = PeirunJson(c.arguments);
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["relocation_delta"] == 0, c.inPlace);
    EXPECT_EQ(report["violations"], Json::array());
    EXPECT_EQ(report["status"], relocated["status"]);
    EXPECT_EQ(EffectLines(report), EffectLines(relocated));
    for (const char* record : {"header", "platform", "mode", "memory", "array", "s3_buffer"}) {
      EXPECT_EQ(report["records"][record], relocated["records"][record]) << record;
    }
    EXPECT_EQ(report["descriptor_guid"], kPolicyGuid);
  }
}

TEST(PackagedImage, ABrokenChecksumIsRejected) {
  std::vector<uint8_t> volume = image::ReadFile(MODULE_FV_PATH);
  struct Case {
    const char* name;
    size_t offset;  // a byte to flip
    std::string message;
  } cases[] = {
      {"volume header checksum", 0x32, "checksum"},
      // Inside the module's TE image, which lies in the file after the volume header and a
      // pad file.
      {"module file data", 0x300, "checksum"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> broken = volume;
    broken[c.offset] ^= 0x01;
    const std::string path = testsupport::TempPath("broken.fv").string();
    image::WriteFile(path, broken);
    testsupport::CommandResult result =
        testsupport::RunCommand(std::string(PEIRUN_PATH) + " " + path);
    EXPECT_EQ(result.status, 2) << c.name << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << "\n" << result.err;
    EXPECT_TRUE(result.out.empty()) << "rejected before booting: " << result.out;
  }
}

}  // namespace
}  // namespace moduletest
