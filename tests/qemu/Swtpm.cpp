// swtpm started, set up through its control channel, and stopped.
#include "Swtpm.h"

#include <chrono>
#include <thread>

#include "Command.h"
#include "QemuRun.h"
#include "image/Te.h"

namespace qemutest {
namespace {

constexpr const char* kSwtpm = "/usr/bin/swtpm";
constexpr const char* kSwtpmIoctl = "/usr/bin/swtpm_ioctl";
constexpr std::chrono::seconds kStartLimit{10};
// Any data: the hash sequence sets the flag whatever it measures.
constexpr const char* kLaunchData = "drtm";

}  // namespace

bool Swtpm::Installed() { return fs::exists(kSwtpm) && fs::exists(kSwtpmIoctl); }

Swtpm::Swtpm(const fs::path& dir, bool established)
    : state_(dir / "tpm"),
      socketDir_(image::MakeTemporaryFolder("swtpm")),
      socket_(socketDir_ / "ctrl.sock") {
  fs::create_directories(state_);
  // --terminate: it ends when QEMU closes the connection, and the test kills it otherwise.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kSwtpm, "socket", "--tpm2", "--tpmstate", "dir=" + state_.string(),
                               "--ctrl", "type=unixio,path=" + socket_.string(), "--terminate"},
      dir / "swtpm.out", dir / "swtpm.err");
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!fs::exists(socket_) && process_->Running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!fs::exists(socket_)) {
    error_ = "swtpm made no socket: " + TextIfAny(dir / "swtpm.err");
    return;
  }
  if (!established) return;
  // Started, the flag set by a hash sequence, then stopped again: QEMU starts it itself.
  error_ = Control("-i");
  if (error_.empty()) error_ = Control("-h " + std::string(kLaunchData));
  if (error_.empty()) error_ = Control("--stop");
}

Swtpm::~Swtpm() {
  process_.reset();
  fs::remove_all(socketDir_);
}

std::string Swtpm::Control(const std::string& arguments) const {
  const testsupport::CommandResult r =
      testsupport::RunCommand(std::string(kSwtpmIoctl) + " --unix " + Q(socket_) + " " + arguments);
  return r.status == 0 ? "" : "swtpm_ioctl " + arguments + ": " + r.out + r.err;
}

std::vector<std::string> Swtpm::QemuArguments() const {
  return {"-chardev", "socket,id=chrtpm,path=" + OptionValue(socket_),
          "-tpmdev",  "emulator,id=tpm0,chardev=chrtpm",
          "-device",  "tpm-tis,tpmdev=tpm0"};
}

}  // namespace qemutest
