// The boot under a real PEI foundation: `fwpack insert` puts the module (dependency TRUE: this
// firmware has no read-only variable PPI, so the default dependency would never be met) and
// the consumer PEIM (dependency: the policy PPI) into the PEI volume of the IA-32 open-source
// virtual-machine firmware; UEFIExtract reads the result; qemu-system-i386 boots it to the
// shell prompt; the consumer's dump of the installed policy on the debug console must equal,
// line for line, what the emulated board predicts for scenarios/qemu-q35.json.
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
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emu/Board.h"
#include "emu/Scenario.h"
#include "image/Ffs.h"
#include "image/Insert.h"
#include "image/Te.h"
#include "image/Volume.h"
#include "Command.h"
#include "UefiExtractReport.h"
#include "module/policy/PolicyRecords.h"

namespace {

namespace fs = std::filesystem;
using Row = testsupport::UefiExtractRow;
using testsupport::ReadText;
using testsupport::Trim;

constexpr const char* kPeiVolumeName = "6938079B-B503-4E3D-9D24-B28337A25806";
constexpr const char* kPolicyPpiGuid = "150CE416-EE63-46B6-8BA3-7322BBE04637";
constexpr const char* kConsumerGuid = "5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F13";
constexpr const char* kConsumerName = "PolicyDump";
constexpr const char* kModuleName = "MemoryInitPolicyPei";
// Guards against a hang only; the boot takes about 10 s under TCG.
constexpr std::chrono::seconds kBootLimit{180};
constexpr const char* kShellPrompt = "Shell> ";
// The virtual machine of scenarios/qemu-q35.md, less its flash, debug-console and serial files.
// TCG and an explicit processor model keep CPUID leaf 1 what the scenario says on any host.
constexpr const char* kMachine =
    "-machine q35,smm=on,accel=tcg -cpu qemu32 -m 256 -nodefaults -display none "
    "-global driver=cfi.pflash01,property=secure,value=on -global isa-debugcon.iobase=0x402 "
    "-no-reboot";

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

class QemuBoot : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(OVMF_CODE_PATH) || !fs::exists(OVMF_VARS_PATH)) {
      GTEST_SKIP() << "the IA-32 firmware (Debian package ovmf-ia32) is not installed: "
                   << OVMF_CODE_PATH << " or " << OVMF_VARS_PATH << " is missing";
    }
    dir_ =
        fs::temp_directory_path() / ("qemu_tests." + std::to_string(::getpid()) + "." +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Keeps the logs and images of a failed test for a look; removes them otherwise.
  void TearDown() override {
    if (dir_.empty()) return;
    if (HasFailure()) {
      std::fprintf(stderr, "files of the failed test kept in %s\n", dir_.c_str());
    } else {
      fs::remove_all(dir_);
    }
  }

  // Builds firmware.fd in the test's directory with both PEIMs inserted; checks that the
  // input is left as it was. Returns fwpack's standard output.
  std::string BuildFirmware() {
    const size_t before = Hash(OVMF_CODE_PATH);
    const std::string command =
        std::string("'") + FWPACK_PATH + "' insert '" + OVMF_CODE_PATH + "' -o " + Q(firmware()) +
        " --peim '" + MODULE_TE_PATH + "',depex=true --peim '" + POLICY_DUMP_TE_PATH +
        "',guid=" + kConsumerGuid + ",name=" + kConsumerName + ",depex=ppi:" + kPolicyPpiGuid;
    const testsupport::CommandResult fwpack = testsupport::RunCommand(command);
    EXPECT_EQ(fwpack.status, 0) << fwpack.out << fwpack.err;
    EXPECT_EQ(Hash(OVMF_CODE_PATH), before) << "fwpack insert changed its input";
    return fwpack.out;
  }

  fs::path firmware() const { return dir_ / "firmware.fd"; }
  fs::path dir_;
};


TEST_F(QemuBoot, InsertedPeimsReadCleanlyAndRunInPlace) {
  if (!fs::exists(UEFIEXTRACT_PATH)) {
    GTEST_SKIP() << "UEFIExtract (Debian package uefitool-cli) is not installed at "
                 << UEFIEXTRACT_PATH;
  }
  const std::string printed = BuildFirmware();
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(printed.find(std::string("  name ") + kPeiVolumeName), std::string::npos) << printed;
  EXPECT_NE(printed.find("recompressed "), std::string::npos) << printed;

  // UEFIExtract on a copy, in a directory of its own (it writes beside the image): nothing to
  // say, and both files as PEI modules inside the PEI volume.
  const fs::path extract = dir_ / "extract";
  fs::create_directories(extract);
  fs::copy_file(firmware(), extract / "firmware.fd");
  const testsupport::CommandResult uefiExtract =
      testsupport::RunCommand("cd " + Q(extract) + " && '" UEFIEXTRACT_PATH "' firmware.fd");
  EXPECT_EQ(uefiExtract.status, 0);
  EXPECT_EQ(Trim(uefiExtract.out + uefiExtract.err), "");
  const std::vector<Row> rows = testsupport::ReadUefiExtractReport(extract / "firmware.fd.report.txt");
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
                                     std::string(kConsumerGuid) + " | " + kConsumerName}) {
    EXPECT_NE(std::find(modules.begin(), modules.end(), expected), modules.end()) << expected;
  }

  // Our own reader: each inserted TE is the built one rebased to run unrelocated where it lies.
  const image::PeiVolume pei = image::FindPeiVolume(image::ReadFile(firmware().string()));
  ASSERT_TRUE(image::ParseVolume(pei.bytes).Name.has_value());
  EXPECT_EQ(image::GuidText(*image::ParseVolume(pei.bytes).Name), kPeiVolumeName);
  const std::pair<std::string, const char*> inserted[] = {
      {image::GuidText(image::kModuleFileGuid), MODULE_TE_PATH},
      {kConsumerGuid, POLICY_DUMP_TE_PATH}};
  for (const auto& [name, tePath] : inserted) {
    SCOPED_TRACE(name);
    const image::FirmwareVolume fv = image::ParseVolume(pei.bytes);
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

// qemu-system-i386 started in a process group of its own, killed with it on every path; it
// also dies with the test process.
class Qemu {
 public:
  Qemu(const std::vector<std::string>& args, const fs::path& output) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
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

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &exitStatus_, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int exitStatus_ = 0;
};

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string hex;
  for (uint8_t b : bytes) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

// The consumer's lines (see consumer/PolicyDump.cpp) for the policy the emulated board's boot
// of the module installs with the scenario.
std::vector<std::string> PredictedLines() {
  emu::Board board;
  const emu::Report report = board.Boot(image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH)),
                                        emu::LoadScenarioFile(SCENARIO_PATH));
  EXPECT_EQ(report.status.value_or(~0u), 0u);
  EXPECT_EQ(report.violations, std::vector<std::string>{});
  const emu::Records& records = report.records;
  if (!records.header) return {"POLICY missing"};
  const std::vector<uint8_t>& h = records.header->bytes;
  uint32_t s3 = 0;
  std::memcpy(&s3, h.data() + offsetof(MemoryInitPolicyPpi, S3RestoreBuffer), sizeof(s3));
  std::vector<std::string> lines = {
      "POLICY header " +
      Hex({h[offsetof(MemoryInitPolicyPpi, Byte00)], h[offsetof(MemoryInitPolicyPpi, Byte15)],
           h[offsetof(MemoryInitPolicyPpi, Byte16)]}) +
      (s3 == 0 ? " null" : " set")};
  const std::pair<const char*, const std::optional<emu::Record>*> blocks[] = {
      {"platform", &records.platform},
      {"mode", &records.mode},
      {"memory", &records.memory},
      {"array", &records.array}};
  for (const auto& [name, record] : blocks) {
    lines.push_back(std::string("POLICY ") + name + " " +
                    (*record ? Hex((*record)->bytes) : "null"));
  }
  lines.push_back("POLICY end");
  return lines;
}

TEST_F(QemuBoot, ConsumerSeesThePolicyTheEmulatorPredicts) {
  if (!fs::exists(QEMU_PATH)) {
    GTEST_SKIP() << "qemu-system-i386 (Debian package qemu-system-x86) is not installed at "
                 << QEMU_PATH;
  }
  BuildFirmware();
  ASSERT_FALSE(HasFailure());
  const fs::path vars = dir_ / "vars.fd", debug = dir_ / "debug.log", serial = dir_ / "serial.log";
  fs::copy_file(OVMF_VARS_PATH, vars);

  std::vector<std::string> args = {QEMU_PATH};
  std::istringstream machine(kMachine);
  for (std::string arg; machine >> arg;) args.push_back(arg);
  args.insert(args.end(),
              {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + firmware().string(),
               "-drive", "if=pflash,format=raw,unit=1,file=" + vars.string(),  //
               "-debugcon", "file:" + debug.string(), "-serial", "file:" + serial.string()});
  Qemu qemu(args, dir_ / "qemu.out");
  ASSERT_TRUE(qemu.started()) << "fork failed: " << std::strerror(errno);
  const auto deadline = std::chrono::steady_clock::now() + kBootLimit;
  bool prompt = false;
  while (!(prompt = TextIfAny(serial).find(kShellPrompt) != std::string::npos) && qemu.Running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const bool exited = !qemu.Running();
  qemu.Stop();
  ASSERT_TRUE(prompt) << (exited ? "qemu exited (status " + std::to_string(qemu.exitStatus()) + ")"
                                 : "no shell prompt within " + std::to_string(kBootLimit.count()) +
                                       " s")
                      << " before the shell prompt\nqemu: " << TextIfAny(dir_ / "qemu.out")
                      << "\ndebug console (last 2000 bytes): "
                      << TextIfAny(debug).substr(std::max<size_t>(TextIfAny(debug).size(), 2000) -
                                                 2000);

  std::vector<std::string> dumped;
  std::istringstream lines(TextIfAny(debug));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("POLICY ", 0) == 0) dumped.push_back(line.substr(0, line.find('\r')));
  }
  EXPECT_EQ(dumped, PredictedLines());
}

}  // namespace
