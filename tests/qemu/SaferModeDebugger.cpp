// The gdb session started beside QEMU, and its log read.
#include "SaferModeDebugger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "QemuRun.h"

namespace qemutest {
namespace {

// Runs gdb beside QEMU and reads back what it logged. The constructor picks a port and starts gdb
// with it; QemuArguments gives QEMU the same port, so both must come from one object. Finish is
// called once QEMU has been stopped, and hands the log's text to ParseSaferModeLog.
constexpr const char* kGdb = "/usr/bin/gdb";
// QEMU is killed before Finish(): gdb sees the connection close at once.
constexpr double kEndLimitSeconds = 10;

// Takes words with or without 0x; std::stoull throws on a word that does not start as a number.
uint64_t Hex(const std::string& word) { return std::stoull(word, nullptr, 16); }

}  // namespace

SaferModeLog ParseSaferModeLog(const std::string& text) {
  SaferModeLog log;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w.empty()) continue;
    if (w[0] == "MODULE") {
      log.moduleFound = true;
    } else if (w[0] == "CPUID" && w.size() >= 9) {
      log.cpuidLeaves.push_back(static_cast<uint32_t>(Hex(w[2])));
      // The words alternate between name and value after the leaf, so ECX's value is the ninth
      // word, w[8]. A later leaf 1 line replaces the earlier value.
      if (Hex(w[2]) == 1) log.versionEcx = static_cast<uint32_t>(Hex(w[8]));
    } else if (w[0] == "TPM_ACCESS" && w.size() >= 4) {
      log.tpmReads.push_back({static_cast<uint8_t>(Hex(w[1])), static_cast<uint8_t>(Hex(w[3]))});
    } else if (w[0] == "WRMSR" && w.size() >= 5) {
      log.msrWrites.push_back({static_cast<uint32_t>(Hex(w[2])), Hex(w[4])});
    } else if (w[0] == "END") {
      // Cut from the line and not from the words, which keeps the spaces within the reason.
      log.end = line.substr(4);
    }
  }
  return log;
}

uint16_t FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the system choose a free port; getsockname then tells
  // which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // Stays 0, as the sign of failure, if a socket call fails.
  uint16_t port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (s >= 0) ::close(s);
  return port;
}

bool SaferModeDebugger::Installed() { return fs::exists(kGdb); }

SaferModeDebugger::SaferModeDebugger(const fs::path& dir, const fs::path& moduleTe,
                                     unsigned invalidTpmReads)
    : port_(FreeLoopbackPort()), log_(dir / "smx.log") {
  gdb_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kGdb, "-batch", "-nx", "-x", SAFER_MODE_GDB_SCRIPT}, dir / "gdb.out",
      dir / "gdb.err",
      std::vector<std::string>{"SMX_GDB_PORT=" + std::to_string(port_),
                               "SMX_MODULE_TE=" + moduleTe.string(), "SMX_LOG=" + log_.string(),
                               "SMX_INVALID_TPM_READS=" + std::to_string(invalidTpmReads)});
}

std::vector<std::string> SaferModeDebugger::QemuArguments() const {
  return {"-gdb", "tcp:127.0.0.1:" + std::to_string(port_), "-S"};
}

SaferModeLog SaferModeDebugger::Finish() {
  // A gdb still running at the limit is stopped, and the log is parsed as far as it got; `end`
  // stays empty if no END line was written.
  if (!gdb_->WaitForExit(kEndLimitSeconds)) gdb_->Stop();
  return ParseSaferModeLog(TextIfAny(log_));
}

}  // namespace qemutest
