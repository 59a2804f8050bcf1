// The tests' child processes: fork, a group of their own, death with the parent, files for
// their output.
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

// Runs a program through fork and execve, feeds its standard input from a pipe, and ends it
// together with its process group. pid_ is positive from a successful fork until Running() or
// Stop() reaps the child, then -1, so a reaped pid is not waited for or signalled again.
// WaitForExit() polls Running(), and the destructor goes through Stop().
extern char** environ;

namespace qemutest {

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::filesystem::path& output, const std::filesystem::path& errors,
                           const std::vector<std::string>& environment) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Typing into a child that has died must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int input[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the new program; dup2 clears the flag on its
  // standard input copy.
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
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(input[0]);
  input_ = input[1];
  // Parent and child both set the group, so it exists whichever runs first; Stop() signals the
  // group by -pid_.
  if (pid_ > 0) ::setpgid(pid_, pid_);
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  // This is the raw wait status: a failed execve, exit code 127, appears as 0x7F00.
  exitStatus_ = status;
  pid_ = -1;
  return false;
}

void ChildProcess::Type(std::string_view text) {
  if (input_ >= 0 && ::write(input_, text.data(), text.size()) < 0) {
    std::perror("writing to a child process");
  }
}

bool ChildProcess::WaitForExit(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (Running()) {
    // Checked after Running(), so even a zero timeout notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void ChildProcess::Stop() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &exitStatus_, 0);
  pid_ = -1;
}

}  // namespace qemutest
