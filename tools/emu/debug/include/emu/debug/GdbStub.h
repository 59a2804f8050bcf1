// peirun's gdb stub: one gdb connection on 127.0.0.1 controls the boot. The CPU stops before
// the entry's first instruction; breakpoints (software and hardware alike) and watchpoints
// are kept by the board's hooks, never written into the image; a violation stops the CPU
// where it happened with a signal (SIGSEGV for a forbidden access, SIGILL for a forbidden
// instruction, SIGXCPU for a hang), and the boot's end is reported as the exit status
// peirun gives. gdb's memory writes go only where the module itself may write (the stack,
// inside pool blocks); each one, and each refusal, is reported on the log.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "emu/board/Observer.h"
#include "emu/debug/FoundationSymbols.h"

namespace emu {

class GdbStub : public BoardObserver {
 public:
  // Listens on 127.0.0.1:port (0: a free port the system picks). Throws image::FormatError
  // when the port cannot be had.
  GdbStub(uint16_t port, std::ostream& log);
  ~GdbStub() override;
  GdbStub(const GdbStub&) = delete;
  GdbStub& operator=(const GdbStub&) = delete;

  uint16_t Port() const;
  // The foundation's symbol file for gdb (`add-symbol-file`), while the stub lasts.
  const std::string& FoundationSymbols() const { return foundation_.Path(); }
  const std::string& FoundationFrameFilter() const { return foundation_.FrameFilterPath(); }
  // Waits for gdb to connect; the listening socket is closed then.
  void Accept();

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
  FoundationSymbolsFile foundation_;
};

}  // namespace emu
