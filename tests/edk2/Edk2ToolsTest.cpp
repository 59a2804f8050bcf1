// EDK2's own tools and ours as second readers of what the package ships and of the firmware
// images EDK2 builds with it (scripts/edk2-firmware): GenFw makes a TE of each PE32 image that
// boots as ours does, UEFIExtract reads each image cleanly, and peirun boots the module in it.
// Skipped where the tools or an image were not built.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "Command.h"
#include "UefiExtractReport.h"
#include "image/Guids.h"
#include "image/Te.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ShellQuote;

// Runs external programs on the shipped PE32 images and on built firmware images, and judges them
// by exit status and by the text they print. Each fixture first checks that its input exists and
// only then makes a scratch folder, which the base fixture removes after the test. One fixture
// converts the package's .efi files and compares the results with our TE images, by their parsed
// headers and by booting them. The other is parameterized by firmware folder and checks what an
// image contains and whether the module boots from it.
const fs::path kGenFw = fs::path(EDK2_FIRMWARE_DIR) / "basetools" / "GenFw";
const fs::path kPackage = EDK2_PACKAGE_DIR;

// A directory of its own for each test, removed after it.
class InDirectory : public testing::Test {
 protected:
  // Called by the derived SetUp after its skip check, so a skipped test creates nothing and leaves
  // dir_ empty.
  void MakeDirectory() {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterized test's name holds a slash, as in "PeirunBootsTheModuleFoundInIt/ia32", which
    // would otherwise act as a path separator in the folder name.
    std::replace(name.begin(), name.end(), '/', '.');
    dir_ = image::MakeTemporaryFolder("edk2_tools_tests." + name);
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped the test; dir_ is then still empty and there is
    // nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

class Edk2Tools : public InDirectory {
 protected:
  void SetUp() override {
    if (!fs::exists(kGenFw)) {
      GTEST_SKIP() << "scripts/edk2-firmware built no BaseTools in " << EDK2_FIRMWARE_DIR
                   << " (its message says why)";
    }
    MakeDirectory();
  }

  // GenFw's TE image of the package's PE32 image of name.
  image::TeImage GenFwTe(const std::string& name) {
    const fs::path te = dir_ / (name + ".te");
    const testsupport::CommandResult genfw =
        testsupport::RunCommand(ShellQuote(kGenFw.string()) + " -t -o " + ShellQuote(te.string()) +
                                " " + ShellQuote((kPackage / (name + ".efi")).string()));
    // An ASSERT cannot be used in a function that returns a value, so a failed conversion is
    // recorded here and the read below is still tried.
    EXPECT_EQ(genfw.status, 0) << genfw.out << genfw.err;
    return image::TeImage::Parse(image::ReadFile(te.string()));
  }
};

TEST_F(Edk2Tools, GenFwMakesATeOfEachPe32ThatRunsWhereOursDoes) {
  const std::pair<std::string, const char*> images[] = {{"MemoryInitPolicyPei", MODULE_TE_PATH},
                                                        {BRIDGE_NAME, BRIDGE_TE_PATH}};
  for (const auto& [name, ours] : images) {
    SCOPED_TRACE(name);
    const image::TeImage theirs = GenFwTe(name);
    const image::TeImage mine = image::TeImage::Parse(image::ReadFile(ours));
    EXPECT_EQ(theirs.LinkedAddress(), mine.LinkedAddress());
    // Both entries are computed for the same base, our linked address, so a difference here comes
    // from the entry point and not from the placement.
    EXPECT_EQ(theirs.EntryAddress(mine.LinkedAddress()), mine.EntryAddress(mine.LinkedAddress()));
    // Only the number of relocation sites is compared, not where they are.
    EXPECT_EQ(theirs.HighLowSites().size(), mine.HighLowSites().size());
  }
}

TEST_F(Edk2Tools, GenFwsTeOfTheModuleBootsAsOursOnEveryScenario) {
  // Called for the file it leaves in dir_, which the command below reads; the parsed image is not
  // needed.
  GenFwTe("MemoryInitPolicyPei");
  const testsupport::CommandResult diff = testsupport::RunCommand(
      ShellQuote(PEIRUN_PATH) + " diff " + ShellQuote((dir_ / "MemoryInitPolicyPei.te").string()) +
      " " + ShellQuote(MODULE_TE_PATH) + " --scenarios " + ShellQuote(SCENARIO_DIR));
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  size_t lines = 0;
  // Stepping one past the start of a match keeps find from returning it again: a match at 40
  // resumes the search at 41. The count shows that scenarios were really compared, since a diff
  // over none would have no such line.
  for (size_t at = 0; (at = diff.out.find(".json: same\n", at)) != std::string::npos; ++at) ++lines;
  EXPECT_GT(lines, 0u) << diff.out;
  EXPECT_EQ(diff.out.find("differ"), std::string::npos) << diff.out;
}

// Each image scripts/edk2-firmware builds, by the name of its folder.
class Edk2Firmware : public InDirectory, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (!fs::exists(firmware())) {
      GTEST_SKIP() << "scripts/edk2-firmware built no " << firmware() << " (its message says why)";
    }
    MakeDirectory();
  }
  // The parameter is used unchanged as a folder name: "ia32" gives ia32/OVMF_CODE.fd under
  // EDK2_FIRMWARE_DIR.
  fs::path firmware() const { return fs::path(EDK2_FIRMWARE_DIR) / GetParam() / "OVMF_CODE.fd"; }
};

TEST_P(Edk2Firmware, UefiExtractReadsItCleanlyWithThePackagesPeims) {
  if (!fs::exists(UEFIEXTRACT_PATH)) GTEST_SKIP() << "UEFIExtract is not installed";
  // Working on a copy keeps the report, which appears beside the input, inside the scratch folder.
  fs::copy_file(firmware(), dir_ / "firmware.fd");
  const testsupport::CommandResult extract = testsupport::RunCommand(
      "cd " + ShellQuote(dir_.string()) + " && " + ShellQuote(UEFIEXTRACT_PATH) + " firmware.fd");
  EXPECT_EQ(extract.status, 0);
  // Any message on either stream fails the test, even with exit status 0; only surrounding
  // whitespace is tolerated.
  EXPECT_EQ(testsupport::Trim(extract.out + extract.err), "");
  std::vector<std::string> modules;
  for (const auto& row : testsupport::ReadUefiExtractReport(dir_ / "firmware.fd.report.txt")) {
    if (row.type == "File" && row.subtype == "PEI module") modules.push_back(row.name);
  }
  // Each entry is matched as a whole, GUID and name together; other PEI modules may be present,
  // and their order does not matter.
  for (const std::string expected :
       {image::GuidText(image::kModuleFileGuid) + " | MemoryInitPolicyPei",
        std::string("AE265864-CF5D-41A8-913D-71C155E76442 | CpuIoPei"),
        std::string("5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F24 | PolicyDumpPei")}) {
    EXPECT_NE(std::find(modules.begin(), modules.end(), expected), modules.end()) << expected;
  }
}

TEST_P(Edk2Firmware, PeirunBootsTheModuleFoundInIt) {
  const testsupport::CommandResult run =
      testsupport::RunCommand(ShellQuote(PEIRUN_PATH) + " " + ShellQuote(firmware().string()));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("status: 0x00000000 EFI_SUCCESS"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Images, Edk2Firmware, testing::Values("ia32", "ia32x64", "ia32x64-trixie"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "ia32x64-trixie" becomes "ia32x64_trixie" in the test's
                           // name, while GetParam keeps the hyphen the folder needs.
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
