// The boards of the matrix and how each is made: its firmware files, the test PEIMs inserted
// around the module, the variable store, the QEMU command line, and the scenario the emulator
// boots to predict it (scenarios/qemu-*.json, how each value is produced in the .md beside it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "AccessTrace.h"
#include "QemuRun.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"

namespace qemutest {

// Debian's IA-32 and x64 images, which fwpack inserts the board's PEIMs into, and the images
// EDK2 builds from Debian's source with the package and every test PEIM in their FDF
// (scripts/edk2-firmware), whose consumer is the C one of tests/edk2: OvmfPkgIa32 and
// OvmfPkgIa32X64 (IA-32 PEI, x64 DXE) of the installed release's source (EDK2 2022.11), and
// OvmfPkgIa32X64 of Debian 13's (EDK2 2025.02); each also with the module and the bridge built
// by EDK2 from the package's source INFs (Source).
enum class Firmware {
  Ia32,
  X64,
  Edk2Ia32,
  Edk2Ia32X64,
  Edk2Ia32X64Trixie,
  Edk2Ia32Source,
  Edk2Ia32X64Source,
  Edk2Ia32X64TrixieSource
};

// Whether scripts/edk2-firmware builds it, with every test PEIM already in place.
bool BuiltByEdk2(Firmware firmware);

// Whether its DXE phase is x64, so that it boots in qemu-system-x86_64 on a processor with
// long mode.
bool X64Dxe(Firmware firmware);

// Whether it is built from EDK2 2025.02, whose PEI core reads the ACPI timer after each PEIM.
bool Release2025(Firmware firmware);

struct Board {
  const char* name;
  const char* scenario;  // under scenarios/
  Firmware firmware;
  bool bridge;       // the bridge installs the older variable PPI; the module's real dependency
  bool provisioned;  // the scenario's variables set into the store, and the board-table HOB
  bool devices;      // the device board's QEMU devices and its test PEIM
  // A provisioned store whose Setup record is left in deleted transition (0x3E) with no live
  // copy, as a replacement interrupted before the new record was written leaves it.
  bool setupInTransition = false;
  // Where its boot ends: the shell, or the end of the PEI phase for a board whose checks all
  // lie there (the policy, the module's accesses, the board window), which spares the few
  // seconds of DXE and BDS under TCG.
  BootEnd end = BootEnd::Shell;
};

// The test PEIMs the board switches on (fixtures/FixtureSwitch.h), by name.
std::vector<std::string> SwitchedFixtures(const Board& board);

// CTest lists each case with its parameter: the board's name.
void PrintTo(const Board& board, std::ostream* out);

// The device board's window: ivshmem's memory, a host file, mapped at 0xFF708000 by
// fixtures/DeviceBoard.cpp; the module's write window is 0x100 into it, the read window 0x200.
constexpr uint32_t kWindowBase = 0xFF708000;
constexpr uint32_t kWindowSize = 0x1000;
constexpr uint32_t kWriteWindow = 0x100;
constexpr uint32_t kReadWindow = 0x200;

struct FirmwareFiles {
  const char* qemu;
  const char* code;
  const char* vars;
  const char* package;
};
FirmwareFiles FilesOf(Firmware firmware);

// The machine type of the firmware's PEI core (its TE header, or its PE32 image's COFF
// header), or 0 when there is none to read.
uint16_t PeiCoreMachine(const std::string& code);

// The --peim arguments of the board's PEIM files, in dispatch order, for a Debian image.
std::string PeimArguments(const Board& board);

fs::path ScenarioPath(const Board& board);

// The scenario the emulator boots: the board's file, with a provisioned board's variables
// read from the store the VM boots with instead of listed.
emu::Scenario PredictionScenario(const Board& board, const fs::path& store);

// A copy of the firmware's variable store in run.dir, with the scenario's variables set into
// it when the board is provisioned (and its Setup record then put in deleted transition when
// the board says so).
fs::path BuildStore(const Board& board, const emu::Scenario& s, const RunFiles& run);

// The variables the store returns, one "NAME GUID 0xATTRIBUTES SIZE" line each, as `fwpack
// vars list` prints them without the name's padding and state. A fault fails the calling test.
std::vector<std::string> StoredVariables(const fs::path& store);

// The virtual machine of the board's scenario (its .md), its test PEIMs switched on, with the
// access trace sent to run.trace() and the serial console on standard input and output.
std::vector<std::string> QemuArguments(const Board& board, const fs::path& store,
                                       const RunFiles& run);

// The ACPI timer's port in Debian's firmware images: OVMF's power-management base, 0x600, plus
// the timer's offset.
constexpr uint16_t kFirmwareTimerPort = 0x608;

// The module's own accesses of those logged in its window. The PEI core of EDK2 2025.02 reads
// the ACPI timer once after each PEIM it dispatches (its check of the delayed-dispatch table,
// new in 2024.05): after the marker's PEIM, at the start of the window, and after the module,
// at its end where no notification writes to the console first. Those two reads are left out.
std::vector<Access> ModuleAccesses(const Board& board, std::vector<Access> logged);

// The device board's window file before the boot: the scenario's read-window bytes.
std::vector<uint8_t> WindowBefore(const emu::Scenario& s);

}  // namespace qemutest
