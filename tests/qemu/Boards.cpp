// How each board of the matrix is made: the firmware's files, the PEIMs fwpack inserts, the
// variable store it boots with, QEMU's command line, and the scenario the emulator predicts from.
#include "Boards.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "Command.h"
#include "emu/base/Guid.h"
#include "fixtures/Marker.h"
#include "image/Cores.h"
#include "image/Te.h"
#include "image/VariableStore.h"

namespace qemutest {

// Turns a Board description into what one VM run needs, and into the scenario that predicts that
// run. FilesOf picks the binaries, PeimArguments lists what is inserted around the module, and
// BuildStore makes the variable store. The store's path then goes to both QemuArguments and
// PredictionScenario, so on a provisioned board the VM and the emulator start from the same
// variables. The bridge, provisioned and devices flags steer several of these functions, so a
// change to what one flag means has to be carried through them together.
void PrintTo(const Board& board, std::ostream* out) { *out << board.name; }

bool BuiltByEdk2(Firmware firmware) {
  return firmware != Firmware::Ia32 && firmware != Firmware::X64;
}

bool X64Dxe(Firmware firmware) {
  return firmware != Firmware::Ia32 && firmware != Firmware::Edk2Ia32 &&
         firmware != Firmware::Edk2Ia32Source;
}

bool Release2025(Firmware firmware) {
  return firmware == Firmware::Edk2Ia32X64Trixie || firmware == Firmware::Edk2Ia32X64TrixieSource;
}

// The folders scripts/edk2-firmware writes each image in.
#define EDK2_IMAGE(name) \
  EDK2_FIRMWARE_DIR "/" name "/OVMF_CODE.fd", EDK2_FIRMWARE_DIR "/" name "/OVMF_VARS.fd"

FirmwareFiles FilesOf(Firmware firmware) {
  switch (firmware) {
    case Firmware::Ia32:
      return {QEMU_I386_PATH, OVMF_IA32_CODE_PATH, OVMF_IA32_VARS_PATH, "ovmf-ia32"};
    case Firmware::X64:
      return {QEMU_X86_64_PATH, OVMF_X64_CODE_PATH, OVMF_X64_VARS_PATH, "ovmf"};
    case Firmware::Edk2Ia32:
      return {QEMU_I386_PATH, EDK2_IMAGE("ia32"), "OvmfPkgIa32 of ovmf-ia32's source"};
    case Firmware::Edk2Ia32X64:
      return {QEMU_X86_64_PATH, EDK2_IMAGE("ia32x64"), "OvmfPkgIa32X64 of ovmf-ia32's source"};
    case Firmware::Edk2Ia32X64Trixie:
      return {QEMU_X86_64_PATH, EDK2_IMAGE("ia32x64-trixie"), "OvmfPkgIa32X64 of Debian 13's source"};
    case Firmware::Edk2Ia32Source:
      return {QEMU_I386_PATH, EDK2_IMAGE("ia32-source"),
              "OvmfPkgIa32 of ovmf-ia32's source, the package's PEIMs from source"};
    case Firmware::Edk2Ia32X64Source:
      return {QEMU_X86_64_PATH, EDK2_IMAGE("ia32x64-source"),
              "OvmfPkgIa32X64 of ovmf-ia32's source, the package's PEIMs from source"};
    case Firmware::Edk2Ia32X64TrixieSource:
      break;
  }
  return {QEMU_X86_64_PATH, EDK2_IMAGE("ia32x64-trixie-source"),
          "OvmfPkgIa32X64 of Debian 13's source, the package's PEIMs from source"};
}

// Uses the same two conditions under which PeimArguments inserts these PEIMs, and MachineArguments
// turns each name into a fw_cfg switch. Keep the conditions in step, or a PEIM is inserted without
// being switched on.
std::vector<std::string> SwitchedFixtures(const Board& b) {
  std::vector<std::string> names;
  if (b.provisioned) names.push_back(BOARD_TABLE_HOB_PEIM_NAME);
  if (b.devices) names.push_back(DEVICE_BOARD_PEIM_NAME);
  return names;
}

uint16_t PeiCoreMachine(const std::string& code) {
  for (const image::FoundCore& core : image::FindCores(image::ReadFile(code))) {
    if (std::string_view(core.phase) == "PEI") return core.machine;
  }
  return 0;
}

// The board-table HOB first, then the bridge, the device board's PEIM and the PEIM that
// writes the marker (both with the module's dependency, so they run just before it), the
// module, and the consumer, which waits for the policy. The order of the EDK2-built
// firmware's FDF (tests/edk2/OvmfPkgIa32.patch).
std::string PeimArguments(const Board& b) {
  // Only a board with the bridge inserts a PEIM that installs the PPI the module really depends
  // on; the others use "true", which holds at once.
  const std::string moduleDepex = b.bridge ? "variable-ppi" : "true";
  std::string peims;
  if (b.provisioned) {
    peims += PeimArgument(BOARD_TABLE_HOB_TE_PATH, BOARD_TABLE_HOB_PEIM_GUID,
                          BOARD_TABLE_HOB_PEIM_NAME, "true");
  }
  if (b.bridge) {
    peims += PeimArgument(BRIDGE_TE_PATH, BRIDGE_FILE_GUID, BRIDGE_NAME, BRIDGE_DEPEX);
  }
  if (b.devices) {
    peims += PeimArgument(DEVICE_BOARD_TE_PATH, DEVICE_BOARD_PEIM_GUID, DEVICE_BOARD_PEIM_NAME,
                          moduleDepex);
  }
  // Keep this directly before the module. The marker opens the trace window, so the accesses of a
  // PEIM dispatched between the two would count as the module's.
  peims += PeimArgument(MODULE_MARKER_TE_PATH, MODULE_MARKER_PEIM_GUID, MODULE_MARKER_PEIM_NAME,
                        moduleDepex);
  peims += PeimArgument(MODULE_TE_PATH, "", "", moduleDepex);
  return peims + PeimArgument(POLICY_DUMP_TE_PATH, POLICY_DUMP_FILE_GUID, POLICY_DUMP_NAME,
                              POLICY_DUMP_DEPEX);
}

fs::path ScenarioPath(const Board& board) { return fs::path(SCENARIO_DIR) / board.scenario; }

emu::Scenario PredictionScenario(const Board& board, const fs::path& store) {
  nlohmann::json j = nlohmann::json::parse(std::ifstream(ScenarioPath(board)));
  if (board.provisioned) {
    // Leaves the store as the only source of variables, so the listed values cannot hide a
    // difference in what was written to it.
    j.erase("variables");
    j["variable_store"] = store.string();
  }
  return emu::ParseScenario(j, SCENARIO_DIR);
}

namespace {

// Marks the store's live Setup record as in deleted transition, in place.
void PutSetupInDeletedTransition(const fs::path& store) {
  std::vector<uint8_t> bytes = image::ReadFile(store.string());
  const image::VariableStore read = image::ReadVariableStore(bytes);
  size_t marked = 0;
  for (const image::StoredVariable& v : read.records) {
    if (v.Live() && v.name == u"Setup") {
      // State lies at the same offset in both layouts.
      bytes[v.offset + offsetof(image::VariableHeader, State)] =
          image::kVariableStateInDeletedTransition;
      ++marked;
    }
  }
  EXPECT_EQ(marked, 1u) << "live Setup records in " << store;
  image::WriteFile(store.string(), bytes);
}

}  // namespace

fs::path BuildStore(const Board& board, const emu::Scenario& s, const RunFiles& run) {
  fs::path store = run.dir / "vars.fd";
  fs::copy_file(FilesOf(board.firmware).vars, store);
  if (!board.provisioned) return store;
  for (size_t i = 0; i < s.variables.size(); ++i) {
    const emu::Variable& v = s.variables[i];
    const fs::path data = run.dir / ("variable" + std::to_string(i) + ".bin");
    const fs::path next = run.dir / ("vars" + std::to_string(i) + ".fd");
    image::WriteFile(data.string(), v.data);
    const testsupport::CommandResult set = testsupport::RunCommand(
        Q(FWPACK_PATH) + " vars set " + Q(store) + " -o " + Q(next) + " --name " + Q(v.name) +
        " --guid " + emu::GuidText(v.guid) + " --attributes 7 --data-file " + Q(data));
    EXPECT_EQ(set.status, 0) << set.out << set.err;
    store = next;
  }
  if (board.setupInTransition) PutSetupInDeletedTransition(store);
  return store;
}

std::vector<std::string> StoredVariables(const fs::path& store) {
  const image::VariableStore read = image::ReadVariableStore(image::ReadFile(store.string()));
  EXPECT_EQ(read.faults, std::vector<std::string>{}) << "faults in " << store;
  std::vector<std::string> variables;
  for (size_t i : image::ReturnedRecords(read)) {
    const image::StoredVariable& v = read.records[i];
    char attributes[16];
    std::snprintf(attributes, sizeof attributes, "0x%08X", v.attributes);
    variables.push_back(image::VariableNameUtf8(v.name) + " " + image::GuidText(v.guid) + " " +
                        attributes + " " + std::to_string(v.data.size()));
  }
  return variables;
}

namespace {

// The machine: q35 with SMM under TCG, the debug console at 0x402, the access trace on.
std::vector<std::string> MachineArguments(const Board& b) {
  std::vector<std::string> args = {FilesOf(b.firmware).qemu};
  std::string machine =
      "-machine q35,smm=on,accel=tcg -m 256 -nodefaults -display none -no-reboot "
      "-global isa-debugcon.iobase=0x402 -trace memory_region_ops_* -d guest_errors";
  // The secure-boot builds run their variable service in SMM and need flash that only SMM
  // may write.
  machine += " -global driver=cfi.pflash01,property=secure,value=on";
  for (const std::string& name : SwitchedFixtures(b)) {
    machine += " -fw_cfg name=" FIXTURE_SWITCH_PREFIX + name + ",string=on";
  }
  // TCG and an explicit processor model keep CPUID leaf 1 what the scenario says on any host.
  // The EDK2-built x64 images run on the same model with long mode added, which leaves leaf 1
  // as it is.
  const std::string longMode = BuiltByEdk2(b.firmware) && X64Dxe(b.firmware) ? ",+lm" : "";
  machine += b.devices                     ? " -cpu qemu32,family=6,model=42,stepping=6" + longMode
             : b.firmware == Firmware::X64 ? " -cpu qemu64,family=6,model=6,stepping=3"
                                           : " -cpu qemu32" + longMode;
  std::istringstream words(machine);
  for (std::string word; words >> word;) args.push_back(word);
  return args;
}

}  // namespace

std::vector<std::string> QemuArguments(const Board& b, const fs::path& store, const RunFiles& run) {
  std::vector<std::string> args = MachineArguments(b);
  if (b.devices) {
    // share=on makes guest writes reach the host file, and size must equal kWindowSize. The second
    // isa-debugcon stands at port 0x73: its own iobase overrides the -global 0x402, writes go to
    // the cmos file, and reads return 0x05.
    args.insert(args.end(), {"-object",
                             "memory-backend-file,id=window,share=on,size=4096,mem-path=" +
                                 OptionValue(run.window()),
                             "-device", "ivshmem-plain,memdev=window",    //
                             "-device", "pvpanic,ioport=0x50c,events=2",  //
                             "-chardev", "file,id=cmos,path=" + OptionValue(run.cmos()), "-device",
                             "isa-debugcon,iobase=0x73,readback=0x05,chardev=cmos"});
  }
  // Unit 0 is the read-only code and unit 1 the writable store, so the guest may change the store
  // file during the boot. signal=off stops terminal control keys from raising signals in QEMU.
  args.insert(
      args.end(),
      {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OptionValue(run.firmware()),
       "-drive", "if=pflash,format=raw,unit=1,file=" + OptionValue(store), "-debugcon",
       "file:" + run.debug().string(), "-D", run.trace().string(), "-chardev",
       "stdio,id=serial,signal=off", "-serial", "chardev:serial"});
  return args;
}

std::vector<Access> ModuleAccesses(const Board& board, std::vector<Access> logged) {
  if (!Release2025(board.firmware)) return logged;
  const auto dispatcherRead = [](const Access& a) {
    return a.port && !a.write && a.address == kFirmwareTimerPort && a.width == 32;
  };
  if (!logged.empty() && dispatcherRead(logged.front())) logged.erase(logged.begin());
  if (!logged.empty() && dispatcherRead(logged.back())) logged.pop_back();
  return logged;
}

// Offsets count from the read window: offset 4 lands at byte 0x204, guest address 0xFF708204. They
// must stay below 0xE00 (0x1000 - 0x200), since the index is not checked.
std::vector<uint8_t> WindowBefore(const emu::Scenario& s) {
  std::vector<uint8_t> bytes(kWindowSize, 0);
  for (const emu::ByteSetting& b : s.boardWindow) bytes[kReadWindow + b.offset] = b.value;
  return bytes;
}

}  // namespace qemutest
