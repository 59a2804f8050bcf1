// peirun's gdb stub: one gdb connection, on 127.0.0.1 or a Unix socket, controls the boot. The CPU stops before
// the entry's first instruction; breakpoints (software and hardware alike) and watchpoints
// are kept by the board's hooks, never written into the image; a violation stops the CPU
// where it happened with a signal (SIGSEGV for a forbidden access, SIGILL for a forbidden
// instruction, SIGXCPU for a hang), and the boot's end is reported as the exit status
// peirun gives. gdb's memory writes go only where the module itself may write (the stack,
// inside pool blocks); each one, and each refusal, is reported on the log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emu/board/Observer.h"

namespace emu {

// Where the stub waits for gdb: a TCP port on 127.0.0.1, which every local user can connect
// to, or a Unix socket of mode 0600, which only its user (and root) can.
struct GdbEndpoint {
  uint16_t port = 0;  // 0: a free port the system picks
  bool unixSocket = false;
  std::string socketPath;  // "": gdb.socket in the session's own folder
};

// The module's symbols as gdb loads them: its ELF at a symbol offset.
struct GdbModuleSymbols {
  std::string elf;
  int32_t offset = 0;  // run address minus link address
};

class GdbStub : public BoardObserver {
 public:
  // Listens where `endpoint` says and writes the session's files in a folder of its own.
  // Throws image::FormatError when the port or the path cannot be had, or no folder made.
  GdbStub(const GdbEndpoint& endpoint, std::ostream& log);
  ~GdbStub() override;
  GdbStub(const GdbStub&) = delete;
  GdbStub& operator=(const GdbStub&) = delete;

  // What gdb's `target remote` names: 127.0.0.1:PORT or the socket's path.
  std::string Target() const;
  // The session's gdb command file (`gdb -x FILE`), while the stub lasts: `target remote`,
  // the module's symbols when given, the foundation's symbols and the frame filter, paths
  // written as gdb reads them (a folder with spaces works). An image::FormatError for a path
  // gdb cannot be given on a line (one holding a line break).
  const std::string& CommandFile(const std::optional<GdbModuleSymbols>& module);
  // Waits for gdb to connect; the listening socket is closed then.
  void Accept();
  // Whether gdb is still connected: once it detached or went away, the stub watches nothing.
  bool WantsInstructions() const override;
  bool WantsMemory() const override { return WantsInstructions(); }
  // What gdb wrote to memory and registers, in order (a register only when its value changed).
  const std::vector<DebuggerChange>& Changes() const;

  void OnBootStart(Guest& guest) override;
  void OnInstruction(uint32_t pc, Guest& guest) override;
  void OnEvent(size_t index, const Event& e, uint32_t pc) override;
  void OnMemory(Access access, uint32_t pc, uint32_t address, uint32_t size,
                uint64_t value) override;
  void OnViolation(const std::string& message, bool endsRun, Fault fault) override;
  void OnBootEnd(const Report& report) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu
