// The matrix of boards booted under a real PEI foundation: `fwpack insert` puts the module and
// the board's test PEIMs into the PEI volume of Debian's open-source virtual-machine firmware,
// QEMU boots it to the shell prompt, and the boot is compared with what the emulated board
// predicts for a scenario describing the same board (Boards.h says how each is made):
//
//   Today           no variable PPI (the module's dependency TRUE), no board-table HOB;
//   Provisioned     the scenario's variables in a copy of the VM's variable store, a test PEIM
//                   building the board-table HOB with CreateHob, the bridge installing the
//                   older variable PPI, the module dispatched by its real dependency;
//   Devices         the bridge and the real dependency again, the board window backed by a
//                   host file, the straps and the CMOS bank answered by QEMU devices, a CPU
//                   signature that takes the safer-mode check to its register and CMOS reads,
//                   and the configuration window moved to where the module reaches it;
//   ProvisionedX64  the provisioned board under the x64 build, whose PEI phase is IA-32;
//   SetupInDeletedTransition  the provisioned board with the store's Setup record in deleted
//                   transition (0x3E) and no live copy: the firmware still returns it.
//
// The Edk2Boards suite boots the platform board (qemu-platform.json: a platform built as
// docs/edk2.md says, nothing else provided), the provisioned and the device board from each
// image EDK2 builds from Debian's source with the package (scripts/edk2-firmware: OvmfPkgIa32
// and OvmfPkgIa32X64 of 2022.11, OvmfPkgIa32X64 of 2025.02): the module and the bridge are
// binary PEIMs of its FDF, the test PEIMs too (each board switches its own on), the CPU I/O PPI
// is EDK2's own, and the consumer is the C one built against the generated header, which names
// every field. The Source boards boot the provisioned and the device board from each image's
// variant whose module and bridge EDK2 built from the package's source INFs; the prediction is
// still our image's.
//
// Each boot compares the policy dump's lines (tools/policy-dump, or the C consumer) with the
// prediction, and the module's device accesses cut from QEMU's access trace (AccessTrace.h)
// with the emulator's port and memory events, access for access (TraceComparison.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <ios>
#include <set>
#include <string>
#include <vector>

#include "AccessTrace.h"
#include "Boards.h"
#include "ConsolePrediction.h"
#include "Hex.h"
#include "QemuRun.h"
#include "TraceComparison.h"
#include "emu/base/Guid.h"
#include "emu/boot/Board.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"
#include "image/Te.h"

namespace qemutest {
namespace {

constexpr uint16_t kMachineIa32 = 0x014C;

const Board kBoards[] = {
    {"Today", "qemu-q35.json", Firmware::Ia32, false, false, false},
    {"Provisioned", "qemu-provisioned.json", Firmware::Ia32, true, true, false},
    {"Devices", "qemu-devices.json", Firmware::Ia32, true, false, true},
    {"ProvisionedX64", "qemu-provisioned.json", Firmware::X64, true, true, false},
    {"SetupInDeletedTransition", "qemu-provisioned.json", Firmware::Ia32, true, true, false, true},
};

// The platform boards and the provisioned ones boot on to the shell (or, on 2025.02, the boot
// manager's end): the whole platform runs with the package, and the firmware's DXE variable
// service keeps the variables the store was provisioned with. The rest end with the PEI phase.
constexpr BootEnd kPei = BootEnd::PolicyDumped;
const Board kEdk2Boards[] = {
    {"Platform", "qemu-platform.json", Firmware::Edk2Ia32, true, false, false},
    {"Ia32X64Platform", "qemu-platform.json", Firmware::Edk2Ia32X64, true, false, false},
    {"Ia32X64TrixiePlatform", "qemu-platform.json", Firmware::Edk2Ia32X64Trixie, true, false,
     false},
    {"Provisioned", "qemu-provisioned.json", Firmware::Edk2Ia32, true, true, false},
    {"Devices", "qemu-devices.json", Firmware::Edk2Ia32, true, false, true, false, kPei},
    {"Ia32X64Provisioned", "qemu-provisioned.json", Firmware::Edk2Ia32X64, true, true, false},
    {"Ia32X64Devices", "qemu-devices.json", Firmware::Edk2Ia32X64, true, false, true, false, kPei},
    {"Ia32X64TrixieProvisioned", "qemu-provisioned.json", Firmware::Edk2Ia32X64Trixie, true, true,
     false},
    {"Ia32X64TrixieDevices", "qemu-devices.json", Firmware::Edk2Ia32X64Trixie, true, false, true,
     false, kPei},
    {"SourceProvisioned", "qemu-provisioned.json", Firmware::Edk2Ia32Source, true, true, false,
     false, kPei},
    {"SourceDevices", "qemu-devices.json", Firmware::Edk2Ia32Source, true, false, true, false,
     kPei},
    {"Ia32X64SourceProvisioned", "qemu-provisioned.json", Firmware::Edk2Ia32X64Source, true, true,
     false, false, kPei},
    {"Ia32X64SourceDevices", "qemu-devices.json", Firmware::Edk2Ia32X64Source, true, false, true,
     false, kPei},
    {"Ia32X64TrixieSourceProvisioned", "qemu-provisioned.json", Firmware::Edk2Ia32X64TrixieSource,
     true, true, false, false, kPei},
    {"Ia32X64TrixieSourceDevices", "qemu-devices.json", Firmware::Edk2Ia32X64TrixieSource, true,
     false, true, false, kPei},
};

class QemuMatrix : public QemuTest, public testing::WithParamInterface<Board> {
 protected:
  void SetUp() override {
    const FirmwareFiles files = FilesOf(GetParam().firmware);
    if (!fs::exists(files.qemu)) {
      GTEST_SKIP() << files.qemu << " (Debian package qemu-system-x86) is not installed";
    }
    if (BuiltByEdk2(GetParam().firmware) && !fs::exists(files.code)) {
      GTEST_SKIP() << "no EDK2-built firmware at " << files.code
                   << ": scripts/edk2-firmware skipped it (its message says why)";
    }
    if (!fs::exists(files.code) || !fs::exists(files.vars)) {
      GTEST_SKIP() << "the firmware (Debian package " << files.package
                   << ") is not installed: " << files.code << " or " << files.vars << " is missing";
    }
    if (const uint16_t machine = PeiCoreMachine(files.code); machine != kMachineIa32) {
      GTEST_SKIP() << files.code << ": its PEI core is built for machine 0x" << std::hex << machine
                   << ", not IA-32 (0x14C), so the module cannot run in its PEI phase";
    }
    MakeDirectory();
  }
};

TEST_P(QemuMatrix, BootsAsTheEmulatorPredicts) {
  const Board& board = GetParam();
  const emu::Scenario scenario = emu::LoadScenarioFile(ScenarioPath(board).string());
  const fs::path store = BuildStore(board, scenario, run());
  if (BuiltByEdk2(board.firmware)) {
    fs::copy_file(FilesOf(board.firmware).code, run().firmware());
  } else {
    BuildFirmware(FilesOf(board.firmware).code, PeimArguments(board));
  }
  ASSERT_FALSE(HasFailure());
  if (board.devices) image::WriteFile(run().window().string(), WindowBefore(scenario));

  // Predicted before the boot, which adds the firmware's own variables to the store.
  emu::Board emulated;
  const emu::Report report = emulated.Boot(image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH)),
                                           PredictionScenario(board, store));
  ASSERT_EQ(report.status.value_or(~0u), 0u);
  ASSERT_EQ(report.violations, std::vector<std::string>{});
  if (board.provisioned) EXPECT_EQ(ZeroInputFields(report), std::vector<std::string>{});

  TraceWindow trace(run().trace());
  const bool booted = Boot(QemuArguments(board, store, run()), run(), board.end);
  const std::vector<std::string> cut = trace.Finish();
  ASSERT_TRUE(booted);
  const std::string console = TextIfAny(run().debug());

  // The test PEIMs saw the board the scenario describes; the policy, and the consumer's own
  // calls of the older variable PPI.
  EXPECT_EQ(LinesStartingWith(console, "FIXTURE "), FixtureLines(board, scenario));
  const std::vector<std::string> policy = LinesStartingWith(console, "POLICY ");
  if (BuiltByEdk2(board.firmware)) {
    EXPECT_EQ(PointersAsSetOrNull(policy), NamedPolicyLines(report));
  } else {
    EXPECT_EQ(policy, PolicyLines(report));
  }
  EXPECT_EQ(LinesStartingWith(console, "VARIABLE "), VariableLines(board, scenario));

  // The module's device accesses.
  ASSERT_TRUE(trace.opened()) << "no module marker in the access trace";
  ASSERT_TRUE(trace.closed()) << "the access trace ends inside the module's window";
  const std::vector<Access> logged = ModuleAccesses(
      board,
      ParseAccesses(cut, board.devices ? std::set<std::string>{"pvpanic"} : std::set<std::string>{}));
  const std::vector<Access> predicted = PredictedAccesses(board, report);
  EXPECT_TRUE(SameAccesses(logged, predicted))
      << "QEMU logged:\n"
      << DescribeAccesses(logged) << "the emulator predicts:\n"
      << DescribeAccesses(predicted);

  // The firmware kept the variables set before the boot (and added its own): its DXE phase
  // writes to the store.
  const std::vector<std::string> listed = StoredVariables(store);
  for (const emu::Variable& v : board.provisioned && board.end == BootEnd::Shell
                                    ? scenario.variables
                                    : std::vector<emu::Variable>{}) {
    const std::string line =
        v.name + " " + emu::GuidText(v.guid) + " 0x00000007 " + std::to_string(v.data.size());
    EXPECT_NE(std::find(listed.begin(), listed.end(), line), listed.end())
        << line << " is not among the store's variables after the boot";
  }

  if (board.devices) {
    std::vector<uint8_t> expected = WindowBefore(scenario);
    for (const emu::BoardWrite& w : report.boardWindowWrites) {
      expected[kWriteWindow + w.offset] = w.value;
    }
    EXPECT_EQ(testsupport::HexBytes(image::ReadFile(run().window().string())),
              testsupport::HexBytes(expected));
  }
}

std::string BoardName(const testing::TestParamInfo<Board>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Boards, QemuMatrix, testing::ValuesIn(kBoards), BoardName);
INSTANTIATE_TEST_SUITE_P(Edk2Boards, QemuMatrix, testing::ValuesIn(kEdk2Boards), BoardName);

}  // namespace
}  // namespace qemutest
