// The safer-mode check on real devices: the device board of the matrix on the EDK2-built
// firmware (its real CPU I/O PPI), with a TPM 2.0 behind QEMU's TIS interface (swtpm, Swtpm.h)
// and a gdb session on QEMU's gdb stub that gives the module's CPUID the SMX flag and logs its
// WRMSR (SaferModeDebugger.h):
//
//   Tpm             the TPM as the firmware's own TPM PEIMs leave it: valid, not established,
//                   so the module writes MSR 0x2E6;
//   TpmEstablished  its establishment flag set before the boot: no write;
//   Stall           its first three TPM_ACCESS reads made "not valid" at the debugger, so the
//                   module waits 1,000 µs after each on QEMU's ACPI timer, the first wait
//                   across the counter's wrap (fixtures/TimerWrap.cpp switched on).
//
// Each boot is compared step by step with the emulator's prediction for the TPM values the
// module saw (SaferModeComparison.h), the module's accesses taken as the matrix takes them
// (ModuleAccesses), and each wait is measured on the real timer's readings.
// The scenarios' .md files say how each value is produced and what the real devices showed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "AccessTrace.h"
#include "Boards.h"
#include "QemuRun.h"
#include "SaferModeComparison.h"
#include "SaferModeDebugger.h"
#include "Swtpm.h"
#include "emu/boot/Board.h"
#include "emu/scenario/Read.h"
#include "fixtures/Marker.h"
#include "image/Locate.h"
#include "image/Te.h"

namespace qemutest {
namespace {

constexpr uint32_t kCpuidEcxSmx = 1u << 6;
constexpr MsrWrite kMsr2E6Cleared = {0x2E6, 0};

struct SaferModeBoard {
  Board board;
  bool established;          // swtpm's establishment flag set before the boot
  unsigned invalidTpmReads;  // the first TPM_ACCESS reads the debugger makes read 0
  bool wrap;                 // TimerWrap aims the first wait across the timer's wrap
  size_t waits;
  std::optional<MsrWrite> msr;
};

void PrintTo(const SaferModeBoard& b, std::ostream* out) { *out << b.board.name; }

// The device board on one image: the check lies in the PEI phase, where each boot ends.
constexpr Board OnDevices(const char* name, const char* scenario, Firmware firmware) {
  return {name, scenario, firmware, true, false, true, false, BootEnd::PolicyDumped};
}

// Each on OvmfPkgIa32 and OvmfPkgIa32X64 of 2022.11 (qemu-system-i386 and qemu-system-x86_64)
// and OvmfPkgIa32X64 of 2025.02 (Trixie), with the package's PEIMs as shipped and as EDK2 built
// them from their sources (Source); the prediction is our TE's boot on each.
const SaferModeBoard kBoards[] = {
    {OnDevices("Tpm", "qemu-tpm.json", Firmware::Edk2Ia32), false, 0, false, 0, kMsr2E6Cleared},
    {OnDevices("TpmEstablished", "qemu-tpm-established.json", Firmware::Edk2Ia32), true, 0, false,
     0, std::nullopt},
    {OnDevices("Stall", "qemu-stall.json", Firmware::Edk2Ia32), false, 3, true, 3, kMsr2E6Cleared},
    {OnDevices("Ia32X64Tpm", "qemu-tpm.json", Firmware::Edk2Ia32X64), false, 0, false, 0,
     kMsr2E6Cleared},
    {OnDevices("Ia32X64TpmEstablished", "qemu-tpm-established.json", Firmware::Edk2Ia32X64), true,
     0, false, 0, std::nullopt},
    {OnDevices("Ia32X64Stall", "qemu-stall.json", Firmware::Edk2Ia32X64), false, 3, true, 3,
     kMsr2E6Cleared},
    {OnDevices("SourceTpm", "qemu-tpm.json", Firmware::Edk2Ia32Source), false, 0, false, 0,
     kMsr2E6Cleared},
    {OnDevices("SourceTpmEstablished", "qemu-tpm-established.json", Firmware::Edk2Ia32Source),
     true, 0, false, 0, std::nullopt},
    {OnDevices("SourceStall", "qemu-stall.json", Firmware::Edk2Ia32Source), false, 3, true, 3,
     kMsr2E6Cleared},
    {OnDevices("Ia32X64SourceTpm", "qemu-tpm.json", Firmware::Edk2Ia32X64Source), false, 0, false,
     0, kMsr2E6Cleared},
    {OnDevices("Ia32X64SourceTpmEstablished", "qemu-tpm-established.json",
               Firmware::Edk2Ia32X64Source),
     true, 0, false, 0, std::nullopt},
    {OnDevices("Ia32X64SourceStall", "qemu-stall.json", Firmware::Edk2Ia32X64Source), false, 3,
     true, 3, kMsr2E6Cleared},
    {OnDevices("Ia32X64TrixieTpm", "qemu-tpm.json", Firmware::Edk2Ia32X64Trixie), false, 0, false,
     0, kMsr2E6Cleared},
    {OnDevices("Ia32X64TrixieTpmEstablished", "qemu-tpm-established.json",
               Firmware::Edk2Ia32X64Trixie),
     true, 0, false, 0, std::nullopt},
    {OnDevices("Ia32X64TrixieStall", "qemu-stall.json", Firmware::Edk2Ia32X64Trixie), false, 3,
     true, 3, kMsr2E6Cleared},
    {OnDevices("Ia32X64TrixieSourceTpm", "qemu-tpm.json", Firmware::Edk2Ia32X64TrixieSource),
     false, 0, false, 0, kMsr2E6Cleared},
    {OnDevices("Ia32X64TrixieSourceTpmEstablished", "qemu-tpm-established.json",
               Firmware::Edk2Ia32X64TrixieSource),
     true, 0, false, 0, std::nullopt},
    {OnDevices("Ia32X64TrixieSourceStall", "qemu-stall.json", Firmware::Edk2Ia32X64TrixieSource),
     false, 3, true, 3, kMsr2E6Cleared},
};

class SaferModeBoards : public QemuTest, public testing::WithParamInterface<SaferModeBoard> {
 protected:
  void SetUp() override {
    const FirmwareFiles files = FilesOf(GetParam().board.firmware);
    if (!fs::exists(files.qemu)) {
      GTEST_SKIP() << files.qemu << " (Debian package qemu-system-x86) is not installed";
    }
    if (!fs::exists(files.code) || !fs::exists(files.vars)) {
      GTEST_SKIP() << "no firmware built from " << files.package << ": " << files.code
                   << " is missing (scripts/edk2-firmware says why)";
    }
    if (!Swtpm::Installed()) {
      GTEST_SKIP() << "swtpm or swtpm_ioctl (Debian packages swtpm, swtpm-tools) is not installed";
    }
    if (!SaferModeDebugger::Installed())
      GTEST_SKIP() << "gdb (Debian package gdb) is not installed";
    MakeDirectory();
  }

  // The module's TE image as the firmware holds it, for the debugger to recognise.
  fs::path ModuleTeInFirmware(const fs::path& code) {
    const fs::path te = run().dir / "module-in-firmware.te";
    image::WriteFile(te.string(), image::LocateModule(image::ReadFile(code.string())).te.Bytes());
    return te;
  }
};

std::vector<MsrWrite> PredictedMsrWrites(const emu::Report& report) {
  std::vector<MsrWrite> writes;
  for (const emu::Event& e : report.trace) {
    if (e.kind == emu::EventKind::Wrmsr) {
      writes.push_back({static_cast<uint32_t>(e.address), e.value});
    }
  }
  return writes;
}

std::vector<uint32_t> PredictedCpuidLeaves(const emu::Report& report) {
  std::vector<uint32_t> leaves;
  for (const emu::Event& e : report.trace) {
    if (e.kind == emu::EventKind::Cpuid) leaves.push_back(static_cast<uint32_t>(e.address));
  }
  return leaves;
}

TEST_P(SaferModeBoards, CheckRunsOnTheRealDevicesAsTheEmulatorPredicts) {
  const SaferModeBoard& b = GetParam();
  const Board& board = b.board;
  const emu::Scenario scenario = emu::LoadScenarioFile(ScenarioPath(board).string());
  const fs::path store = BuildStore(board, scenario, run());
  const fs::path code = FilesOf(board.firmware).code;
  fs::copy_file(code, run().firmware());
  image::WriteFile(run().window().string(), WindowBefore(scenario));

  Swtpm tpm(run().dir, b.established);
  ASSERT_TRUE(tpm.ready()) << tpm.error();
  SaferModeDebugger debugger(run().dir, ModuleTeInFirmware(code), b.invalidTpmReads);
  std::vector<std::string> args = QemuArguments(board, store, run());
  for (const auto& more : {tpm.QemuArguments(), debugger.QemuArguments()}) {
    args.insert(args.end(), more.begin(), more.end());
  }
  if (b.wrap) {
    args.insert(args.end(),
                {"-fw_cfg", "name=" FIXTURE_SWITCH_PREFIX TIMER_WRAP_PEIM_NAME ",string=on"});
  }

  TraceWindow trace(run().trace());
  const bool booted = Boot(args, run(), board.end);
  const std::vector<std::string> cut = trace.Finish();
  const SaferModeLog log = debugger.Finish();
  ASSERT_TRUE(booted);
  ASSERT_TRUE(log.moduleFound) << "the debugger did not find the module (" << log.end << "); "
                               << TextIfAny(run().dir / "gdb.err");
  ASSERT_TRUE(trace.opened()) << "no module marker in the access trace";
  ASSERT_TRUE(trace.closed()) << "the access trace ends inside the module's window";

  // The values the module saw, then the emulator's boot on them.
  const std::vector<CheckStep> logged =
      LoggedSteps(ModuleAccesses(board, ParseAccesses(cut, {"pvpanic"})), TimerPort(scenario),
                  log.tpmReads);
  const std::vector<uint8_t> seen = TpmValues(logged);
  EXPECT_EQ(seen, scenario.tpmAccess.value_or(std::vector<uint8_t>{}))
      << "the TPM did not answer as the scenario describes it";
  emu::Scenario predicting = PredictionScenario(board, store);
  predicting.tpmAccess = seen;
  emu::Board emulated;
  const emu::Report report =
      emulated.Boot(image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH)), predicting);
  ASSERT_EQ(report.status.value_or(~0u), 0u);
  ASSERT_EQ(report.violations, std::vector<std::string>{});

  const std::vector<CheckStep> predicted = PredictedSteps(board, report);
  EXPECT_TRUE(SameSteps(logged, predicted)) << "QEMU logged:\n"
                                            << DescribeSteps(logged) << "the emulator predicts:\n"
                                            << DescribeSteps(predicted);
  EXPECT_EQ(log.cpuidLeaves, PredictedCpuidLeaves(report));
  EXPECT_EQ(log.versionEcx, scenario.cpuid.ecx);
  EXPECT_NE(log.versionEcx & kCpuidEcxSmx, 0u);
  EXPECT_EQ(log.msrWrites, PredictedMsrWrites(report));
  EXPECT_EQ(log.msrWrites, b.msr ? std::vector<MsrWrite>{*b.msr} : std::vector<MsrWrite>{});

  // Each wait on the real timer.
  const std::vector<std::vector<uint32_t>> waits = Waits(logged);
  EXPECT_EQ(waits.size(), b.waits);
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(WaitFault(waits[i], kTpmPollIntervalUs), "") << "wait " << i + 1;
    // The measure on the real timer, kept in the test's XML report.
    RecordProperty("wait" + std::to_string(i + 1), DescribeSteps({{std::nullopt, waits[i]}}));
  }
  if (b.wrap) {
    EXPECT_TRUE(!waits.empty() && CrossesWrap(waits.front()))
        << "the first wait did not cross the timer's wrap";
  }
}

INSTANTIATE_TEST_SUITE_P(Edk2Boards, SaferModeBoards, testing::ValuesIn(kBoards),
                         [](const testing::TestParamInfo<SaferModeBoard>& info) {
                           return std::string(info.param.board.name);
                         });

}  // namespace
}  // namespace qemutest
