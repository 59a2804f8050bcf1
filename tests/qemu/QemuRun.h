// One test's run of QEMU: a directory of its own, `fwpack insert` into a copy of the firmware,
// and the virtual machine booted to the shell prompt, or to the end of its PEI phase, with its
// serial console on a pipe.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qemutest {

namespace fs = std::filesystem;

// Everything a file holds, or "" when it does not exist (yet).
std::string TextIfAny(const fs::path& path);

// The lines of the debug console that start with prefix, without the carriage return.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix);

// A path as one shell word.
std::string Q(const fs::path& path);

// A path as the value of a QEMU option, whose commas separate settings: doubled.
std::string OptionValue(const fs::path& path);

// One PEIM file to insert: `fwpack insert --peim` takes TE[,guid=G][,name=N][,depex=D].
std::string PeimArgument(const std::string& te, const std::string& guid, const std::string& name,
                         const std::string& depex);

// The files of one run, all in the test's directory.
struct RunFiles {
  fs::path dir;
  fs::path firmware() const { return dir / "firmware.fd"; }
  fs::path window() const { return dir / "window.bin"; }
  fs::path debug() const { return dir / "debug.log"; }
  fs::path serial() const { return dir / "serial.log"; }
  fs::path trace() const { return dir / "trace.fifo"; }
  fs::path cmos() const { return dir / "cmos.log"; }
  fs::path qemuOutput() const { return dir / "qemu.out"; }
};

// Where a boot ends: at the shell prompt, pressing a key to skip the shell's countdown (or, on a
// firmware without a shell, at the boot manager's message that nothing can be booted); or at
// the end of the PEI phase, once the policy dump has written its last line ("POLICY end", or
// "POLICY missing" when there was no policy), for a check that the DXE phase has no part in.
enum class BootEnd { Shell, PolicyDumped };

// The policy dump's last line (tools/policy-dump, and the EDK2-built consumer), and its line
// for a policy it did not find.
constexpr const char* kPolicyEndLine = "POLICY end";
constexpr const char* kPolicyMissingLine = "POLICY missing";

// Boots QEMU with args until end; returns whether it got there (a failure says how far it came).
bool Boot(const std::vector<std::string>& args, const RunFiles& run, BootEnd end);

// A directory of its own for each test: kept with its logs and images when the test fails.
class QemuTest : public testing::Test {
 protected:
  void MakeDirectory();
  void TearDown() override;

  // Runs `fwpack insert` on code with the given --peim arguments into run().firmware() and
  // checks that its input is left as it was. Returns fwpack's standard output.
  std::string BuildFirmware(const std::string& code, const std::string& peims);

  RunFiles run() const { return {dir_}; }
  fs::path dir_;
};

}  // namespace qemutest
