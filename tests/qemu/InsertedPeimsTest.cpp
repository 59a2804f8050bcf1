// The firmware `fwpack insert` builds for the boot under a real PEI foundation, read before any
// boot: UEFIExtract finds the module, the bridge and the consumer as PEI modules of the PEI
// volume, and each inserted TE is the built one rebased to run unrelocated where it lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Boards.h"
#include "Command.h"
#include "QemuRun.h"
#include "UefiExtractReport.h"
#include "image/Ffs.h"
#include "image/Guids.h"
#include "image/Insert.h"
#include "image/Te.h"
#include "image/Volume.h"

namespace qemutest {
namespace {

using Row = testsupport::UefiExtractRow;

constexpr const char* kPeiVolumeName = "6938079B-B503-4E3D-9D24-B28337A25806";
constexpr const char* kModuleName = "MemoryInitPolicyPei";

class QemuBoot : public QemuTest {
 protected:
  void SetUp() override {
    if (!fs::exists(OVMF_IA32_CODE_PATH)) {
      GTEST_SKIP() << "the IA-32 firmware (Debian package ovmf-ia32) is not installed: "
                   << OVMF_IA32_CODE_PATH << " is missing";
    }
    MakeDirectory();
  }
};

TEST_F(QemuBoot, InsertedPeimsReadCleanlyAndRunInPlace) {
  if (!fs::exists(UEFIEXTRACT_PATH)) {
    GTEST_SKIP() << "UEFIExtract (Debian package uefitool-cli) is not installed at "
                 << UEFIEXTRACT_PATH;
  }
  const std::string printed =
      BuildFirmware(OVMF_IA32_CODE_PATH,
                    PeimArgument(BRIDGE_TE_PATH, BRIDGE_FILE_GUID, BRIDGE_NAME, BRIDGE_DEPEX) +
                        PeimArgument(MODULE_TE_PATH, "", "", "variable-ppi") +
                        PeimArgument(POLICY_DUMP_TE_PATH, POLICY_DUMP_FILE_GUID, POLICY_DUMP_NAME,
                                     POLICY_DUMP_DEPEX));
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(printed.find(std::string("  name ") + kPeiVolumeName), std::string::npos) << printed;
  EXPECT_NE(printed.find("recompressed "), std::string::npos) << printed;

  // UEFIExtract on a copy, in a directory of its own (it writes beside the image): nothing to
  // say, and both files as PEI modules inside the PEI volume.
  const fs::path extract = dir_ / "extract";
  fs::create_directories(extract);
  fs::copy_file(run().firmware(), extract / "firmware.fd");
  const testsupport::CommandResult uefiExtract =
      testsupport::RunCommand("cd " + Q(extract) + " && " + Q(UEFIEXTRACT_PATH) + " firmware.fd");
  EXPECT_EQ(uefiExtract.status, 0);
  EXPECT_EQ(testsupport::Trim(uefiExtract.out + uefiExtract.err), "");
  const std::vector<Row> rows =
      testsupport::ReadUefiExtractReport(extract / "firmware.fd.report.txt");
  const auto volume = std::find_if(rows.begin(), rows.end(), [](const Row& r) {
    return r.type == "Volume" && r.name == kPeiVolumeName;
  });
  ASSERT_NE(volume, rows.end());
  std::vector<std::string> modules;
  for (auto r = volume + 1; r != rows.end() && r->depth > volume->depth; ++r) {
    if (r->type == "File" && r->subtype == "PEI module" && r->depth == volume->depth + 1) {
      modules.push_back(r->name);
    }
  }
  for (const std::string expected :
       {image::GuidText(image::kModuleFileGuid) + " | " + kModuleName,
        std::string(BRIDGE_FILE_GUID) + " | " + BRIDGE_NAME,
        std::string(POLICY_DUMP_FILE_GUID) + " | " + POLICY_DUMP_NAME}) {
    EXPECT_NE(std::find(modules.begin(), modules.end(), expected), modules.end()) << expected;
  }

  // Our own reader: each inserted TE is the built one rebased to run unrelocated where it lies.
  const image::PeiVolume pei = image::FindPeiVolume(image::ReadFile(run().firmware().string()));
  const image::FirmwareVolume fv = image::ParseVolume(pei.bytes);
  ASSERT_TRUE(fv.Name.has_value());
  EXPECT_EQ(image::GuidText(*fv.Name), kPeiVolumeName);
  const std::pair<std::string, const char*> inserted[] = {
      {image::GuidText(image::kModuleFileGuid), MODULE_TE_PATH},
      {BRIDGE_FILE_GUID, BRIDGE_TE_PATH},
      {POLICY_DUMP_FILE_GUID, POLICY_DUMP_TE_PATH}};
  for (const auto& [name, tePath] : inserted) {
    SCOPED_TRACE(name);
    const auto file = std::find_if(fv.Files.begin(), fv.Files.end(), [&](const image::FfsFile& f) {
      return image::GuidText(f.Header.Name) == name;
    });
    ASSERT_NE(file, fv.Files.end());
    const std::optional<image::FfsSection> section =
        image::FindFfsSection(pei.bytes, *file, image::kSectionTe);
    ASSERT_TRUE(section.has_value());
    const uint64_t at = file->Offset + section->DataOffset();
    const uint32_t address = static_cast<uint32_t>(pei.runAddress + at);
    const image::TeImage te = image::TeImage::Parse(
        {pei.bytes.begin() + at, pei.bytes.begin() + at + section->DataSize()});
    EXPECT_EQ(te.RelocationDelta(address), 0u);
    EXPECT_EQ(te.Bytes(), image::TeImage::Parse(image::ReadFile(tePath)).Rebased(address).Bytes());
  }
}

}  // namespace
}  // namespace qemutest
