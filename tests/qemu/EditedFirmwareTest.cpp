// Debian's firmware edited the way a firmware engineer swaps PEIMs, then booted to the shell:
// `fwpack insert` puts two test PEIMs into the PEI volume (the module marker, and the board-table
// PEIM, which does nothing unless switched on), `fwpack remove` takes the marker out (its file
// a pad file), and `fwpack replace` puts a build of the marker in the board-table PEIM's place,
// under that file's name. The boot writes the marker exactly once: the replaced file ran, from
// where its TE was rebased to, and the removed one did not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Boards.h"
#include "Command.h"
#include "QemuRun.h"
#include "fixtures/Marker.h"
#include "image/Edit.h"
#include "image/Guid.h"

namespace qemutest {
namespace {

constexpr uint16_t kMachineIa32 = 0x014C;
constexpr const char* kRemovedGuid = "5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F30";
constexpr const char* kReplacedGuid = "5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F31";

class EditedFirmware : public QemuTest, public testing::WithParamInterface<Firmware> {
 protected:
  void SetUp() override {
    const FirmwareFiles files = FilesOf(GetParam());
    if (!fs::exists(files.qemu)) {
      GTEST_SKIP() << files.qemu << " (Debian package qemu-system-x86) is not installed";
    }
    if (!fs::exists(files.code) || !fs::exists(files.vars)) {
      GTEST_SKIP() << "the firmware (Debian package " << files.package
                   << ") is not installed: " << files.code << " or " << files.vars << " is missing";
    }
    if (PeiCoreMachine(files.code) != kMachineIa32) {
      GTEST_SKIP() << files.code << ": its PEI phase is not IA-32";
    }
    MakeDirectory();
  }

  // Runs fwpack with args; returns its standard output, failing the test on a nonzero status.
  std::string Fwpack(const std::string& args) {
    const testsupport::CommandResult r = testsupport::RunCommand(Q(FWPACK_PATH) + " " + args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.out << r.err;
    return r.out;
  }
};

// The machine as the matrix boots it (q35 with SMM under TCG, the debug console at 0x402), without
// the access trace.
std::vector<std::string> Arguments(Firmware firmware, const RunFiles& run, const fs::path& store) {
  return {FilesOf(firmware).qemu,
          "-machine",
          "q35,smm=on,accel=tcg",
          "-m",
          "256",
          "-nodefaults",
          "-display",
          "none",
          "-no-reboot",
          "-global",
          "isa-debugcon.iobase=0x402",
          "-global",
          "driver=cfi.pflash01,property=secure,value=on",
          "-cpu",
          firmware == Firmware::X64 ? "qemu64" : "qemu32",
          "-drive",
          "if=pflash,format=raw,unit=0,readonly=on,file=" + OptionValue(run.firmware()),
          "-drive",
          "if=pflash,format=raw,unit=1,file=" + OptionValue(store),
          "-debugcon",
          "file:" + run.debug().string(),
          "-chardev",
          "stdio,id=serial,signal=off",
          "-serial",
          "chardev:serial"};
}

TEST_P(EditedFirmware, ReplacedPeimRunsAndRemovedOneDoesNot) {
  const FirmwareFiles files = FilesOf(GetParam());
  const fs::path inserted = dir_ / "inserted.fd", removed = dir_ / "removed.fd";
  BuildFirmware(files.code,
                PeimArgument(MODULE_MARKER_TE_PATH, kRemovedGuid, "RemovedMarker", "true") +
                    PeimArgument(BOARD_TABLE_HOB_TE_PATH, kReplacedGuid, "SwappedPeim", "true"));
  ASSERT_FALSE(HasFailure());
  fs::rename(run().firmware(), inserted);
  const std::string removal =
      Fwpack("remove " + Q(inserted) + " " + kRemovedGuid + " -o " + Q(removed));
  EXPECT_NE(removal.find(": now a pad file;"), std::string::npos) << removal;
  const std::string replacement =
      Fwpack("replace " + Q(removed) + " -o " + Q(run().firmware()) +
             PeimArgument(MODULE_MARKER_TE_PATH, kReplacedGuid, "SwappedPeim", "true"));
  EXPECT_NE(replacement.find("replaced file " + std::string(kReplacedGuid)), std::string::npos)
      << replacement;
  ASSERT_FALSE(HasFailure());

  // The image as our reader sees it: the marker's build under the replaced name, no removed file.
  const std::vector<uint8_t> firmware = image::ReadFile(run().firmware().string());
  EXPECT_EQ(image::CheckImage(firmware).damage, std::vector<std::string>{});
  const image::Guid replaced = *image::ParseGuid(kReplacedGuid);
  EXPECT_EQ(image::ExtractSection(firmware, replaced, image::kSectionTe).size(),
            image::ReadFile(MODULE_MARKER_TE_PATH).size());
  EXPECT_THROW(image::FindFile(firmware, *image::ParseGuid(kRemovedGuid)), image::FormatError);

  const fs::path store = dir_ / "vars.fd";
  fs::copy_file(files.vars, store);
  ASSERT_TRUE(Boot(Arguments(GetParam(), run(), store), run(), BootEnd::Shell));
  const std::string marker = MODULE_MARKER_TEXT;
  EXPECT_EQ(LinesStartingWith(TextIfAny(run().debug()), marker.substr(0, marker.size() - 1)).size(),
            1u)
      << "the marker's build, run once from the replaced file";
}

std::string NameOf(Firmware firmware) { return firmware == Firmware::X64 ? "X64" : "Ia32"; }

std::string FirmwareName(const testing::TestParamInfo<Firmware>& info) {
  return NameOf(info.param);
}

}  // namespace

// CTest lists each case with its parameter: the firmware's name.
void PrintTo(Firmware firmware, std::ostream* out) { *out << NameOf(firmware); }

namespace {

INSTANTIATE_TEST_SUITE_P(Debian, EditedFirmware, testing::Values(Firmware::Ia32, Firmware::X64),
                         FirmwareName);

}  // namespace
}  // namespace qemutest
