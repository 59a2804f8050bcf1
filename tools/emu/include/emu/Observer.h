// Watching a boot from outside the guest: a debugger stub, a coverage counter or a recorder
// of where each outside effect came from. Attach one with Board::SetObserver; while none is
// attached the board does no work for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emu/Report.h"

namespace emu {

// The guest's registers and memory as an observer may see and change them during a boot.
class Guest {
 public:
  // In the order of GDB's IA-32 register set.
  enum class Register { Eax, Ecx, Edx, Ebx, Esp, Ebp, Esi, Edi, Eip, Eflags, Cs, Ss, Ds, Es, Fs, Gs };
  static constexpr int kRegisterCount = 16;

  virtual uint32_t Get(Register r) const = 0;
  virtual void Set(Register r, uint32_t value) = 0;
  // Guest memory that reads like RAM (the image, the trap page, the foundation's tables,
  // the pool and the stack; never a device window); false, with nothing read, elsewhere.
  virtual bool Read(uint32_t address, void* out, uint32_t length) const = 0;

 protected:
  ~Guest() = default;
};

// Every callback runs inside Board::Boot, on the boot's thread; none may boot the board.
// Addresses are guest addresses. "pc" is the address of the image instruction executing
// (for a foundation or PPI service: the instruction that called or jumped to it).
class BoardObserver {
 public:
  virtual ~BoardObserver() = default;

  // The boot is about to run the entry point: registers as at entry.
  virtual void OnBootStart(Guest&) {}
  // An image instruction is about to execute (after every check let it run). A debugger
  // stub may block here, serving its client, and change registers before returning.
  virtual void OnInstruction(uint32_t /*pc*/, Guest&) {}
  // An outside effect was appended to the report's trace at `index`.
  virtual void OnEvent(size_t /*index*/, const Event&, uint32_t /*pc*/) {}
  // The guest read or wrote `size` bytes (the little-endian `value`) of memory that reads
  // like RAM (see Guest::Read); for a write, before the bytes change. Accesses elsewhere
  // are device effects (OnEvent) or violations (the report).
  enum class Access { Read, Write };
  virtual void OnMemory(Access, uint32_t /*pc*/, uint32_t /*address*/, uint32_t /*size*/, uint64_t /*value*/) {}
  // The boot is over; `report` is what Boot is about to return.
  virtual void OnBootEnd(const Report&) {}
};

}  // namespace emu
