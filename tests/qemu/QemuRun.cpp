// One test's run of QEMU: the process in a group of its own, the test's directory, the
// firmware built with `fwpack insert`, and the wait for the boot's end.
#include "QemuRun.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>

#include "ChildProcess.h"
#include "Command.h"
#include "UefiExtractReport.h"
#include "image/Te.h"

namespace qemutest {
namespace {

// Guards against a hang only; a boot takes about 5 s under TCG.
constexpr std::chrono::seconds kBootLimit{180};
// The shell waits 5 s for a key before it runs startup.nsh; a key sent then skips the wait.
constexpr const char* kShellCountdown = "startup.nsh";
constexpr const char* kShellPrompt = "Shell> ";
// Where the firmware has no shell (EDK2 2025.02 leaves it out of every secure-boot build), the
// boot manager's word that it found nothing to boot ends the boot instead.
constexpr const char* kNothingToBoot = "BdsDxe: No bootable option or device was found.";
constexpr std::chrono::milliseconds kPollInterval{50};

// Lets BuildFirmware compare a file before and after a command. std::hash promises equal results
// only within one run of the program, so the value must not be stored.
size_t Hash(const fs::path& path) {
  const std::vector<uint8_t> bytes = image::ReadFile(path.string());
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// The error_code form of exists turns a failed query into "not there" instead of an exception,
// which suits callers that poll a log before QEMU has created it.
std::string TextIfAny(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? testsupport::ReadText(path) : "";
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // rfind from position 0 matches at the line's start only. Without a carriage return, find
    // gives npos and substr keeps the whole line.
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(0, line.find('\r')));
  }
  return found;
}

std::string Q(const fs::path& path) { return testsupport::ShellQuote(path.string()); }

std::string OptionValue(const fs::path& path) {
  std::string value;
  // For example, a,b.img becomes a,,b.img.
  for (char c : path.string()) value += c == ',' ? std::string(",,") : std::string(1, c);
  return value;
}

std::string PeimArgument(const std::string& te, const std::string& guid, const std::string& name,
                         const std::string& depex) {
  std::string argument = te;
  // The name goes in only together with a GUID; with an empty guid it is dropped. The leading
  // space below lets results be joined and appended directly to a command line.
  if (!guid.empty()) argument += ",guid=" + guid + ",name=" + name;
  return " --peim " + testsupport::ShellQuote(argument + ",depex=" + depex);
}

bool Boot(const std::vector<std::string>& args, const RunFiles& run, BootEnd end) {
  ChildProcess qemu(args, run.serial(), run.qemuOutput());
  EXPECT_TRUE(qemu.started()) << "fork failed: " << std::strerror(errno);
  const auto deadline = std::chrono::steady_clock::now() + kBootLimit;
  bool typed = false, reached = false;
  while (qemu.Running() && std::chrono::steady_clock::now() < deadline) {
    if (end == BootEnd::PolicyDumped) {
      const std::string console = TextIfAny(run.debug());
      reached = console.find(kPolicyEndLine) != std::string::npos ||
                console.find(kPolicyMissingLine) != std::string::npos;
    } else {
      const std::string text = TextIfAny(run.serial());
      reached = text.find(kShellPrompt) != std::string::npos ||
                text.find(kNothingToBoot) != std::string::npos;
      if (!reached && !typed && text.find(kShellCountdown) != std::string::npos) {
        qemu.Type("\r");
        typed = true;
      }
    }
    if (reached) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  const bool exited = !qemu.Running();
  qemu.Stop();
  const std::string goal =
      end == BootEnd::Shell ? "the shell prompt" : "the policy dump's last line";
  const std::string console = TextIfAny(run.debug());
  EXPECT_TRUE(reached) << (exited ? "qemu exited (status " + std::to_string(qemu.exitStatus()) + ")"
                                  : "nothing within " + std::to_string(kBootLimit.count()) + " s")
                       << " before " << goal << "\nqemu: " << TextIfAny(run.qemuOutput())
                       << "\ndebug console (last 2000 bytes): "
                       << console.substr(std::max<size_t>(console.size(), 2000) - 2000);
  return reached;
}

void QemuTest::MakeDirectory() {
  std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '.');
  dir_ = image::MakeTemporaryFolder("qemu_tests." + name);
}

void QemuTest::TearDown() {
  // Empty when SetUp skipped the test before MakeDirectory.
  if (dir_.empty()) return;
  if (HasFailure()) {
    std::fprintf(stderr, "files of the failed test kept in %s\n", dir_.c_str());
  } else {
    fs::remove_all(dir_);
  }
}

std::string QemuTest::BuildFirmware(const std::string& code, const std::string& peims) {
  const size_t before = Hash(code);
  // peims is appended unquoted because PeimArgument has already quoted each argument. A failure
  // here is non-fatal, so callers check HasFailure before booting.
  const testsupport::CommandResult fwpack = testsupport::RunCommand(
      Q(FWPACK_PATH) + " insert " + Q(code) + " -o " + Q(run().firmware()) + peims);
  EXPECT_EQ(fwpack.status, 0) << fwpack.out << fwpack.err;
  EXPECT_EQ(Hash(code), before) << "fwpack insert changed its input";
  return fwpack.out;
}

}  // namespace qemutest
