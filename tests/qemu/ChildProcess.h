// A program the tests start beside them (QEMU, swtpm, gdb): in a process group of its own,
// its output in files, killed with its group on every path and with the test process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qemutest {

class ChildProcess {
 public:
  // Starts args[0] (a path) with the rest as its arguments, `environment` ("NAME=value")
  // added to the test's own; its standard input a pipe that Type() writes to.
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& output,
               const std::filesystem::path& errors,
               const std::vector<std::string>& environment = {});
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // True while it runs; once it has exited, its status is kept in exitStatus().
  bool Running();
  int exitStatus() const { return exitStatus_; }

  void Type(std::string_view text);

  // Waits up to `seconds` for it to end by itself; returns whether it did.
  bool WaitForExit(double seconds);

  // Kills its group and reaps it.
  void Stop();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int exitStatus_ = 0;
};

}  // namespace qemutest
