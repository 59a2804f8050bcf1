// The boot under a real PEI foundation: `fwpack insert` puts the module and test PEIMs into the
// PEI volume of Debian's open-source virtual-machine firmware; QEMU boots it to the shell
// prompt. A matrix of boards, each compared with what the emulated board predicts for a
// scenario describing the same board (scenarios/qemu-*.json, how each value is produced in
// the .md beside it):
//
//   Today           no variable PPI (the module's dependency TRUE), no board-table HOB;
//   Provisioned     the scenario's variables in a copy of the VM's variable store, a test PEIM
//                   building the board-table HOB with CreateHob, the bridge installing the
//                   older variable PPI, the module dispatched by its real dependency;
//   Devices         the bridge and the real dependency again, the board window backed by a
//                   host file, the straps and the CMOS bank answered by QEMU devices, a CPU
//                   signature that takes the safer-mode check to its register and CMOS reads,
//                   and the configuration window moved to where the module reaches it;
//   ProvisionedX64  the provisioned board under the x64 build, whose PEI phase is IA-32.
//
// Each boot compares the consumer's dump of the policy (tests/qemu/consumer) with the
// prediction, and the module's device accesses cut from QEMU's access trace (AccessTrace.h)
// with the emulator's port and memory events, access for access.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "AccessTrace.h"
#include "Command.h"
#include "Hex.h"
#include "UefiExtractReport.h"
#include "emu/Board.h"
#include "emu/Scenario.h"
#include "image/Ffs.h"
#include "image/Insert.h"
#include "image/Pe.h"
#include "image/Te.h"
#include "image/Volume.h"
#include "module/policy/PolicyRecords.h"

namespace {

namespace fs = std::filesystem;
using qemutest::Access;
using Row = testsupport::UefiExtractRow;
using testsupport::ReadText;
using testsupport::Trim;

constexpr const char* kPeiVolumeName = "6938079B-B503-4E3D-9D24-B28337A25806";
constexpr const char* kPolicyPpiGuid = "150CE416-EE63-46B6-8BA3-7322BBE04637";
constexpr const char* kMrcS3RestoreName = "MrcS3RestoreVariable";
constexpr const char* kConsumerGuid = "5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F13";
constexpr const char* kConsumerName = "PolicyDump";
constexpr const char* kModuleName = "MemoryInitPolicyPei";
constexpr uint16_t kMachineIa32 = 0x014C;
// Guards against a hang only; a boot takes about 5 s under TCG.
constexpr std::chrono::seconds kBootLimit{180};
// The shell waits 5 s for a key before it runs startup.nsh; a key sent then skips the wait.
constexpr const char* kShellCountdown = "startup.nsh";
constexpr const char* kShellPrompt = "Shell> ";

// The device board's window: ivshmem's memory, a host file, mapped at 0xFF708000 by
// fixtures/DeviceBoard.cpp; the module's write window is 0x100 into it, the read window 0x200.
constexpr uint32_t kWindowBase = 0xFF708000;
constexpr uint32_t kWindowSize = 0x1000;
constexpr uint32_t kWriteWindow = 0x100;
constexpr uint32_t kReadWindow = 0x200;

// Everything a file holds, or "" when it does not exist (yet).
std::string TextIfAny(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? ReadText(path) : "";
}

size_t Hash(const fs::path& path) {
  const std::vector<uint8_t> bytes = image::ReadFile(path.string());
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string Q(const fs::path& path) { return testsupport::ShellQuote(path.string()); }

std::string Hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", value);
  return text;
}

// The lines of the debug console that start with prefix, without the carriage return.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(0, line.find('\r')));
  }
  return found;
}

// A path as the value of a QEMU option, whose commas separate settings: doubled.
std::string OptionValue(const fs::path& path) {
  std::string value;
  for (char c : path.string()) value += c == ',' ? std::string(",,") : std::string(1, c);
  return value;
}

// One PEIM file to insert: `fwpack insert --peim` takes TE[,guid=G][,name=N][,depex=D].
std::string PeimArgument(const std::string& te, const std::string& guid, const std::string& name,
                         const std::string& depex) {
  std::string argument = te;
  if (!guid.empty()) argument += ",guid=" + guid + ",name=" + name;
  return " --peim " + testsupport::ShellQuote(argument + ",depex=" + depex);
}

// qemu-system-* started in a process group of its own, its standard input a pipe (the serial
// console's input) and its standard output a file (the serial console's output); killed with
// its group on every path, and with the test process.
class Qemu {
 public:
  Qemu(const std::vector<std::string>& args, const fs::path& output, const fs::path& errors) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Typing into the console of a QEMU that has died must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(input[0], STDIN_FILENO);
      if (out >= 0) ::dup2(out, STDOUT_FILENO);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(input[0]);
    input_ = input[1];
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Qemu() { Stop(); }
  Qemu(const Qemu&) = delete;
  Qemu& operator=(const Qemu&) = delete;

  bool started() const { return pid_ > 0; }

  // True while it runs; once it has exited, its status is kept in exitStatus().
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exitStatus_ = status;
    pid_ = -1;
    return false;
  }
  int exitStatus() const { return exitStatus_; }

  void Type(std::string_view text) {
    if (input_ >= 0 && ::write(input_, text.data(), text.size()) < 0) {
      std::perror("writing to the serial console");
    }
  }

  void Stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &exitStatus_, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int exitStatus_ = 0;
};

// A directory of its own for each test: kept with its logs and images when the test fails.
class QemuTest : public testing::Test {
 protected:
  void MakeDirectory() {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '.');
    dir_ = fs::temp_directory_path() / ("qemu_tests." + std::to_string(::getpid()) + "." + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (HasFailure()) {
      std::fprintf(stderr, "files of the failed test kept in %s\n", dir_.c_str());
    } else {
      fs::remove_all(dir_);
    }
  }

  // Runs `fwpack insert` on code with the given --peim arguments into dir_/firmware.fd and
  // checks that its input is left as it was. Returns fwpack's standard output.
  std::string BuildFirmware(const std::string& code, const std::string& peims) {
    const size_t before = Hash(code);
    const testsupport::CommandResult fwpack = testsupport::RunCommand(
        Q(FWPACK_PATH) + " insert " + Q(code) + " -o " + Q(firmware()) + peims);
    EXPECT_EQ(fwpack.status, 0) << fwpack.out << fwpack.err;
    EXPECT_EQ(Hash(code), before) << "fwpack insert changed its input";
    return fwpack.out;
  }

  fs::path firmware() const { return dir_ / "firmware.fd"; }
  fs::path dir_;
};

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
                        PeimArgument(POLICY_DUMP_TE_PATH, kConsumerGuid, kConsumerName,
                                     std::string("ppi:") + kPolicyPpiGuid));
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(printed.find(std::string("  name ") + kPeiVolumeName), std::string::npos) << printed;
  EXPECT_NE(printed.find("recompressed "), std::string::npos) << printed;

  // UEFIExtract on a copy, in a directory of its own (it writes beside the image): nothing to
  // say, and both files as PEI modules inside the PEI volume.
  const fs::path extract = dir_ / "extract";
  fs::create_directories(extract);
  fs::copy_file(firmware(), extract / "firmware.fd");
  const testsupport::CommandResult uefiExtract =
      testsupport::RunCommand("cd " + Q(extract) + " && " + Q(UEFIEXTRACT_PATH) + " firmware.fd");
  EXPECT_EQ(uefiExtract.status, 0);
  EXPECT_EQ(Trim(uefiExtract.out + uefiExtract.err), "");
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
  for (const std::string expected : {image::GuidText(image::kModuleFileGuid) + " | " + kModuleName,
                                     std::string(BRIDGE_FILE_GUID) + " | " + BRIDGE_NAME,
                                     std::string(kConsumerGuid) + " | " + kConsumerName}) {
    EXPECT_NE(std::find(modules.begin(), modules.end(), expected), modules.end()) << expected;
  }

  // Our own reader: each inserted TE is the built one rebased to run unrelocated where it lies.
  const image::PeiVolume pei = image::FindPeiVolume(image::ReadFile(firmware().string()));
  const image::FirmwareVolume fv = image::ParseVolume(pei.bytes);
  ASSERT_TRUE(fv.Name.has_value());
  EXPECT_EQ(image::GuidText(*fv.Name), kPeiVolumeName);
  const std::pair<std::string, const char*> inserted[] = {
      {image::GuidText(image::kModuleFileGuid), MODULE_TE_PATH},
      {BRIDGE_FILE_GUID, BRIDGE_TE_PATH},
      {kConsumerGuid, POLICY_DUMP_TE_PATH}};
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

// ---------------------------------------------------------------------------------------------
// The matrix.

enum class Firmware { Ia32, X64 };

struct Board {
  const char* name;
  const char* scenario;  // under scenarios/
  Firmware firmware;
  bool bridge;       // the bridge installs the older variable PPI; the module's real dependency
  bool provisioned;  // the scenario's variables set into the store, and the board-table HOB
  bool devices;      // the device board's QEMU devices and its two test PEIMs
};

// CTest lists each case with its parameter: the board's name.
void PrintTo(const Board& board, std::ostream* out) { *out << board.name; }

const Board kBoards[] = {
    {"Today", "qemu-q35.json", Firmware::Ia32, false, false, false},
    {"Provisioned", "qemu-provisioned.json", Firmware::Ia32, true, true, false},
    {"Devices", "qemu-devices.json", Firmware::Ia32, true, false, true},
    {"ProvisionedX64", "qemu-provisioned.json", Firmware::X64, true, true, false},
};

struct FirmwareFiles {
  const char* qemu;
  const char* code;
  const char* vars;
  const char* package;
};

FirmwareFiles FilesOf(Firmware firmware) {
  return firmware == Firmware::Ia32
             ? FirmwareFiles{QEMU_I386_PATH, OVMF_IA32_CODE_PATH, OVMF_IA32_VARS_PATH, "ovmf-ia32"}
             : FirmwareFiles{QEMU_X86_64_PATH, OVMF_X64_CODE_PATH, OVMF_X64_VARS_PATH, "ovmf"};
}

// The machine type of the firmware's PEI core (its TE header, or its PE32 image's COFF
// header), or 0 when there is none to read.
uint16_t PeiCoreMachine(const std::string& code) {
  const image::PeiVolume pei = image::FindPeiVolume(image::ReadFile(code));
  const std::vector<uint8_t>& bytes = pei.bytes;
  const auto u16At = [&](uint64_t at) -> uint16_t {
    return at + 2 <= bytes.size() ? static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8) : 0;
  };
  for (const image::FfsFile& file : image::ParseVolume(bytes).Files) {
    if (file.Header.Type != image::kFfsTypePeiCore) continue;
    if (const auto te = image::FindFfsSection(bytes, file, image::kSectionTe)) {
      return u16At(file.Offset + te->DataOffset() + 2);
    }
    const auto pe = image::FindFfsSection(bytes, file, image::kSectionPe32);
    if (!pe) return 0;
    const uint64_t at = file.Offset + pe->DataOffset();
    if (at + sizeof(image::DosHeader) > bytes.size()) return 0;
    image::DosHeader dos;
    std::memcpy(&dos, bytes.data() + at, sizeof(dos));
    return u16At(at + dos.PeHeaderOffset + offsetof(image::PeFileHeader, Machine));
  }
  return 0;
}

fs::path ScenarioPath(const Board& board) { return fs::path(SCENARIOS_DIR) / board.scenario; }

// The scenario the emulator boots: the board's file, with a provisioned board's variables
// read from the store the VM boots with instead of listed.
emu::Scenario PredictionScenario(const Board& board, const fs::path& store) {
  nlohmann::json j = nlohmann::json::parse(std::ifstream(ScenarioPath(board)));
  if (board.provisioned) {
    j.erase("variables");
    j["variable_store"] = store.string();
  }
  return emu::ParseScenario(j, SCENARIOS_DIR);
}

const emu::Variable* FindVariable(const emu::Scenario& s, const std::string& name) {
  const auto v = std::find_if(s.variables.begin(), s.variables.end(),
                              [&](const emu::Variable& v) { return v.name == name; });
  return v == s.variables.end() ? nullptr : &*v;
}

// The consumer's POLICY lines (see consumer/PolicyDump.cpp) for the policy the emulated
// board's boot installs.
std::vector<std::string> PolicyLines(const emu::Report& report) {
  const emu::Records& records = report.records;
  if (!records.header) return {"POLICY missing"};
  const std::vector<uint8_t>& h = records.header->bytes;
  uint32_t s3 = 0;
  std::memcpy(&s3, h.data() + offsetof(MemoryInitPolicyPpi, S3RestoreBuffer), sizeof(s3));
  std::vector<std::string> lines = {
      "POLICY header " +
      testsupport::HexBytes({h[offsetof(MemoryInitPolicyPpi, Byte00)],
                             h[offsetof(MemoryInitPolicyPpi, Byte15)],
                             h[offsetof(MemoryInitPolicyPpi, Byte16)]}) +
      (s3 == 0 ? " null" : " set")};
  const std::pair<const char*, const std::optional<emu::Record>*> blocks[] = {
      {"platform", &records.platform},
      {"mode", &records.mode},
      {"memory", &records.memory},
      {"array", &records.array},
      {"s3", &records.s3Buffer}};
  for (const auto& [name, record] : blocks) {
    lines.push_back(std::string("POLICY ") + name + " " +
                    (*record ? testsupport::HexBytes((*record)->bytes) : "null"));
  }
  lines.push_back("POLICY end");
  return lines;
}

// The policy fields a provisioned board takes from its inputs: each value (of `element` bytes)
// must be non-zero there, so that the comparison with QEMU shows every input path at work.
struct InputField {
  std::optional<emu::Record> emu::Records::*record;
  const char* name;
  size_t offset, size, element;
};
#define INPUT_FIELD(member, Type, Field, element)                                                \
  InputField {                                                                                   \
    &emu::Records::member, #Type "." #Field, offsetof(Type, Field), sizeof(Type::Field), element \
  }
const InputField kProvisionedFields[] = {
    INPUT_FIELD(platform, PlatformBlock, BoardTable, 1),    // the board-table HOB
    INPUT_FIELD(memory, MemoryBlock, MemoryFrequency, 2),   // Setup's frequency choice
    INPUT_FIELD(memory, MemoryBlock, S3RestoreDataLow, 4),  // "S3RestoreDataVariable"
    INPUT_FIELD(memory, MemoryBlock, S3RestoreDataHigh, 4),
    INPUT_FIELD(mode, ModeBlock, ModeFlag05, 1),  // the board mode, Setup byte 402
    INPUT_FIELD(mode, ModeBlock, ModeFlag07, 1),
    INPUT_FIELD(mode, ModeBlock, Option02, 2),  // the other Setup bytes the blocks read
    INPUT_FIELD(mode, ModeBlock, Option04, 1),
    INPUT_FIELD(mode, ModeBlock, Option08, 1),
    INPUT_FIELD(memory, MemoryBlock, Option0F, 1),
    INPUT_FIELD(memory, MemoryBlock, Option10, 1),
    INPUT_FIELD(array, ArrayBlock, Option00, 1),
    INPUT_FIELD(array, ArrayBlock, Option01, 1),
    INPUT_FIELD(array, ArrayBlock, Option02, 1),
    INPUT_FIELD(array, ArrayBlock, Option03, 1),
    INPUT_FIELD(array, ArrayBlock, Options04, 1),
    INPUT_FIELD(array, ArrayBlock, Option29, 1),
};
#undef INPUT_FIELD

// The fields of kProvisionedFields that hold a zero value in the report, by name.
std::vector<std::string> ZeroInputFields(const emu::Report& report) {
  std::vector<std::string> zero;
  for (const InputField& f : kProvisionedFields) {
    const std::optional<emu::Record>& record = report.records.*f.record;
    for (size_t at = f.offset; at < f.offset + f.size; at += f.element) {
      const bool set =
          record && std::any_of(record->bytes.begin() + at, record->bytes.begin() + at + f.element,
                                [](uint8_t b) { return b != 0; });
      if (!set) zero.push_back(f.name);
    }
  }
  if (!report.records.s3Buffer) zero.push_back("the S3 restore buffer");
  return zero;
}

// The consumer's VARIABLE lines: its own probe and read of "MrcS3RestoreVariable" through the
// older variable PPI, answered as that PPI answers (EFI_NOT_FOUND for no variable;
// EFI_BUFFER_TOO_SMALL with the needed size for DataSize 0; then the data).
std::vector<std::string> VariableLines(const Board& board, const emu::Scenario& s) {
  if (!board.bridge) return {"VARIABLE missing 8000000e"};
  const emu::Variable* v = FindVariable(s, kMrcS3RestoreName);
  if (v == nullptr) return {"VARIABLE probe 8000000e 00000000"};
  const uint32_t size = static_cast<uint32_t>(v->data.size());
  return {"VARIABLE probe 80000005 " + Hex8(size),
          "VARIABLE read 00000000 " + Hex8(size) + " " + testsupport::HexBytes(v->data)};
}

// The live variables `fwpack vars list` prints, one "NAME GUID ATTRIBUTES SIZE" line each with
// the name's padding dropped.
std::vector<std::string> ListedVariables(const fs::path& store) {
  const testsupport::CommandResult list =
      testsupport::RunCommand(Q(FWPACK_PATH) + " vars list " + Q(store));
  EXPECT_EQ(list.status, 0) << list.out << list.err;
  std::vector<std::string> variables;
  std::istringstream lines(list.out);
  std::string line;
  std::getline(lines, line);  // the store's range and layout
  while (std::getline(lines, line)) {
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string word; split >> word;) words.push_back(word);
    if (words.size() < 4 || words[words.size() - 3].size() != 36) continue;  // the counts
    std::string name = words[0];
    for (size_t i = 1; i + 3 < words.size(); ++i) name += " " + words[i];
    variables.push_back(name + " " + words[words.size() - 3] + " " + words[words.size() - 2] + " " +
                        words.back());
  }
  return variables;
}

// What the test PEIMs report (fixtures/): the HOB they built, and the device board's processor
// signature and registers as the module will find them, all as the scenario describes them.
std::vector<std::string> FixtureLines(const Board& board, const emu::Scenario& s) {
  std::vector<std::string> lines;
  if (board.provisioned) {
    const auto hob = std::find_if(s.hobs.begin(), s.hobs.end(),
                                  [](const emu::HobEntry& h) { return h.guid.has_value(); });
    lines.push_back("FIXTURE hob 00000000 " +
                    (hob == s.hobs.end() ? "" : testsupport::HexBytes(hob->data)));
  }
  if (board.devices) {
    const auto reg = [&](uint8_t device, uint16_t offset, int digits) {
      for (const emu::PciSetting& p : s.pci) {
        if (p.bus == 0 && p.device == device && p.function == 0 && p.reg == offset) {
          return Hex8(p.value).substr(8 - digits);
        }
      }
      return std::string("(not in the scenario)");
    };
    lines.push_back("FIXTURE window mapped");
    lines.push_back("FIXTURE cpuid " + Hex8(s.cpuid.eax) + " " + Hex8(s.cpuid.ecx));
    lines.push_back("FIXTURE registers " + reg(31, 0xA2, 4) + " " + reg(0, 0xE4, 8));
    lines.push_back("FIXTURE window restored");
  }
  return lines;
}

// The emulator's port and memory events, as QEMU would log them: the device board's window
// is RAM there, which QEMU does not log (its writes are checked in the file instead).
std::vector<Access> PredictedAccesses(const Board& board, const emu::Report& report) {
  std::vector<Access> accesses;
  for (const emu::Event& e : report.trace) {
    const bool port = e.kind == emu::EventKind::IoRead || e.kind == emu::EventKind::IoWrite;
    const bool memory = e.kind == emu::EventKind::MmioRead || e.kind == emu::EventKind::MmioWrite;
    if (!port && !memory) continue;
    if (board.devices && memory && e.address >= kWindowBase &&
        e.address < kWindowBase + kWindowSize) {
      continue;
    }
    accesses.push_back({port,
                        e.kind == emu::EventKind::IoWrite || e.kind == emu::EventKind::MmioWrite,
                        e.address, e.width, e.value});
  }
  return accesses;
}

// Equal, except where QEMU did not log the value (a write that reached nothing).
bool SameAccess(const Access& logged, const Access& predicted) {
  return logged.port == predicted.port && logged.write == predicted.write &&
         logged.address == predicted.address && logged.width == predicted.width &&
         (!logged.value || logged.value == predicted.value);
}

std::string Describe(const std::vector<Access>& accesses) {
  std::string text;
  for (const Access& a : accesses) text += "  " + qemutest::Describe(a) + "\n";
  return text;
}

// The device board's window file before the boot: the scenario's read-window bytes.
std::vector<uint8_t> WindowBefore(const emu::Scenario& s) {
  std::vector<uint8_t> bytes(kWindowSize, 0);
  for (const emu::ByteSetting& b : s.boardWindow) bytes[kReadWindow + b.offset] = b.value;
  return bytes;
}

class QemuMatrix : public QemuTest, public testing::WithParamInterface<Board> {
 protected:
  void SetUp() override {
    const FirmwareFiles files = FilesOf(GetParam().firmware);
    if (!fs::exists(files.qemu)) {
      GTEST_SKIP() << files.qemu << " (Debian package qemu-system-x86) is not installed";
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

  // The PEIM files in dispatch order: the board-table HOB first, then the bridge, the PEIM
  // that writes the marker (with the module's dependency, so it runs just before it), the
  // module, and the PEIMs that wait for the policy.
  std::string Peims() const {
    const Board& b = GetParam();
    const std::string moduleDepex = b.bridge ? "variable-ppi" : "true";
    const std::string afterModule = std::string("ppi:") + kPolicyPpiGuid;
    std::string peims;
    if (b.provisioned) {
      peims += PeimArgument(BOARD_TABLE_HOB_TE_PATH, "5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F20",
                            "BoardTableHob", "true");
    }
    if (b.bridge) {
      peims += PeimArgument(BRIDGE_TE_PATH, BRIDGE_FILE_GUID, BRIDGE_NAME, BRIDGE_DEPEX);
    }
    peims += b.devices ? PeimArgument(DEVICE_BOARD_TE_PATH, "5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F22",
                                      "DeviceBoard", moduleDepex)
                       : PeimArgument(MODULE_MARKER_TE_PATH, "5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F21",
                                      "ModuleMarker", moduleDepex);
    peims += PeimArgument(MODULE_TE_PATH, "", "", moduleDepex);
    if (b.devices) {
      peims += PeimArgument(DEVICE_BOARD_END_TE_PATH, "5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F23",
                            "DeviceBoardEnd", afterModule);
    }
    return peims + PeimArgument(POLICY_DUMP_TE_PATH, kConsumerGuid, kConsumerName, afterModule);
  }

  // A copy of the firmware's variable store, with the scenario's variables set into it when
  // the board is provisioned.
  fs::path BuildStore(const emu::Scenario& s) {
    fs::path store = dir_ / "vars.fd";
    fs::copy_file(FilesOf(GetParam().firmware).vars, store);
    if (!GetParam().provisioned) return store;
    for (size_t i = 0; i < s.variables.size(); ++i) {
      const emu::Variable& v = s.variables[i];
      const fs::path data = dir_ / ("variable" + std::to_string(i) + ".bin");
      const fs::path next = dir_ / ("vars" + std::to_string(i) + ".fd");
      image::WriteFile(data.string(), v.data);
      const testsupport::CommandResult set = testsupport::RunCommand(
          Q(FWPACK_PATH) + " vars set " + Q(store) + " -o " + Q(next) + " --name " + Q(v.name) +
          " --guid " + emu::GuidText(v.guid) + " --attributes 7 --data-file " + Q(data));
      EXPECT_EQ(set.status, 0) << set.out << set.err;
      store = next;
    }
    return store;
  }

  // The virtual machine of the board's scenario (its .md), with the access trace sent to
  // `trace` and the serial console on standard input and output.
  std::vector<std::string> QemuArguments(const fs::path& store, const fs::path& trace) const {
    const Board& b = GetParam();
    std::vector<std::string> args = {FilesOf(b.firmware).qemu};
    std::string machine =
        "-machine q35,smm=on,accel=tcg -m 256 -nodefaults -display none -no-reboot "
        "-global isa-debugcon.iobase=0x402 -trace memory_region_ops_* -d guest_errors";
    // The secure-boot builds run their variable service in SMM and need flash that only SMM
    // may write.
    machine += " -global driver=cfi.pflash01,property=secure,value=on";
    // TCG and an explicit processor model keep CPUID leaf 1 what the scenario says on any host.
    machine += b.devices                     ? " -cpu qemu32,family=6,model=42,stepping=6"
               : b.firmware == Firmware::X64 ? " -cpu qemu64,family=6,model=6,stepping=3"
                                             : " -cpu qemu32";
    std::istringstream words(machine);
    for (std::string word; words >> word;) args.push_back(word);
    if (b.devices) {
      args.insert(args.end(), {"-object",
                               "memory-backend-file,id=window,share=on,size=4096,mem-path=" +
                                   OptionValue(window()),
                               "-device", "ivshmem-plain,memdev=window",    //
                               "-device", "pvpanic,ioport=0x50c,events=2",  //
                               "-chardev", "file,id=cmos,path=" + OptionValue(dir_ / "cmos.log"),
                               "-device", "isa-debugcon,iobase=0x73,readback=0x05,chardev=cmos"});
    }
    args.insert(
        args.end(),
        {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OptionValue(firmware()),
         "-drive", "if=pflash,format=raw,unit=1,file=" + OptionValue(store), "-debugcon",
         "file:" + debug().string(), "-D", trace.string(), "-chardev", "stdio,id=serial,signal=off",
         "-serial", "chardev:serial"});
    return args;
  }

  // Boots to the shell prompt; returns whether it got there.
  bool BootToShell(const std::vector<std::string>& args) {
    Qemu qemu(args, serial(), dir_ / "qemu.out");
    EXPECT_TRUE(qemu.started()) << "fork failed: " << std::strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + kBootLimit;
    bool typed = false, prompt = false;
    while (qemu.Running() && std::chrono::steady_clock::now() < deadline) {
      const std::string text = TextIfAny(serial());
      if ((prompt = text.find(kShellPrompt) != std::string::npos)) break;
      if (!typed && text.find(kShellCountdown) != std::string::npos) {
        qemu.Type("\r");
        typed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool exited = !qemu.Running();
    qemu.Stop();
    const std::string console = TextIfAny(debug());
    EXPECT_TRUE(prompt) << (exited
                                ? "qemu exited (status " + std::to_string(qemu.exitStatus()) + ")"
                                : "no shell prompt within " + std::to_string(kBootLimit.count()) +
                                      " s")
                        << " before the shell prompt\nqemu: " << TextIfAny(dir_ / "qemu.out")
                        << "\ndebug console (last 2000 bytes): "
                        << console.substr(std::max<size_t>(console.size(), 2000) - 2000);
    return prompt;
  }

  fs::path window() const { return dir_ / "window.bin"; }
  fs::path debug() const { return dir_ / "debug.log"; }
  fs::path serial() const { return dir_ / "serial.log"; }
};

TEST_P(QemuMatrix, BootsToTheShellAsTheEmulatorPredicts) {
  const Board& board = GetParam();
  const emu::Scenario scenario = emu::LoadScenarioFile(ScenarioPath(board).string());
  const fs::path store = BuildStore(scenario);
  BuildFirmware(FilesOf(board.firmware).code, Peims());
  ASSERT_FALSE(HasFailure());
  if (board.devices) image::WriteFile(window().string(), WindowBefore(scenario));

  // Predicted before the boot, which adds the firmware's own variables to the store.
  emu::Board emulated;
  const emu::Report report = emulated.Boot(image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH)),
                                           PredictionScenario(board, store));
  ASSERT_EQ(report.status.value_or(~0u), 0u);
  ASSERT_EQ(report.violations, std::vector<std::string>{});
  if (board.provisioned) EXPECT_EQ(ZeroInputFields(report), std::vector<std::string>{});

  qemutest::TraceWindow trace(dir_ / "trace.fifo");
  const bool booted = BootToShell(QemuArguments(store, dir_ / "trace.fifo"));
  const std::vector<std::string> cut = trace.Finish();
  ASSERT_TRUE(booted);
  const std::string console = TextIfAny(debug());

  // The test PEIMs saw the board the scenario describes; the policy, and the consumer's own
  // calls of the older variable PPI.
  EXPECT_EQ(LinesStartingWith(console, "FIXTURE "), FixtureLines(board, scenario));
  EXPECT_EQ(LinesStartingWith(console, "POLICY "), PolicyLines(report));
  EXPECT_EQ(LinesStartingWith(console, "VARIABLE "), VariableLines(board, scenario));

  // The module's device accesses.
  ASSERT_TRUE(trace.opened()) << "no module marker in the access trace";
  ASSERT_TRUE(trace.closed()) << "the access trace ends inside the module's window";
  const std::vector<Access> logged = qemutest::ParseAccesses(
      cut, board.devices ? std::set<std::string>{"pvpanic"} : std::set<std::string>{});
  const std::vector<Access> predicted = PredictedAccesses(board, report);
  EXPECT_TRUE(logged.size() == predicted.size() &&
              std::equal(logged.begin(), logged.end(), predicted.begin(), SameAccess))
      << "QEMU logged:\n"
      << Describe(logged) << "the emulator predicts:\n"
      << Describe(predicted);

  // The firmware kept the variables set before the boot (and added its own).
  const std::vector<std::string> listed = ListedVariables(store);
  for (const emu::Variable& v :
       board.provisioned ? scenario.variables : std::vector<emu::Variable>{}) {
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
    EXPECT_EQ(testsupport::HexBytes(image::ReadFile(window().string())),
              testsupport::HexBytes(expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, QemuMatrix, testing::ValuesIn(kBoards),
                         [](const testing::TestParamInfo<Board>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
