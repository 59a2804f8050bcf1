// Watching a boot from outside the guest: a debugger stub, a coverage counter or a recorder
// of where each outside effect came from. Attach one with the board's SetObserver; while none is
// attached the board does no work for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/report/Report.h"

namespace image {
class TeImage;
}

namespace emu {

// The guest's registers and memory as an observer may see and change them during a boot.
class Guest {
 public:
  // In the order of GDB's IA-32 register set.
  enum class Register {
    Eax,
    Ecx,
    Edx,
    Ebx,
    Esp,
    Ebp,
    Esi,
    Edi,
    Eip,
    Eflags,
    Cs,
    Ss,
    Ds,
    Es,
    Fs,
    Gs
  };
  static constexpr int kRegisterCount = 16;

  virtual uint32_t Get(Register r) const = 0;
  virtual void Set(Register r, uint32_t value) = 0;
  // Guest memory that reads like RAM (the image, the trap page, the foundation's tables,
  // the pool and the stack; never a device window); false, with nothing read, elsewhere.
  virtual bool Read(uint32_t address, void* out, uint32_t length) const = 0;

  // The x87 registers that follow in GDB's IA-32 order: st0-st7 (the stack's ST(0)-ST(7),
  // 10 bytes each: the 64-bit mantissa, then sign and exponent; MMX register n is the
  // mantissa of physical register n), then fctrl, fstat, ftag, fiseg, fioff, foseg, fooff
  // and fop (4 bytes each).
  static constexpr int kFloatRegisterCount = 16;
  virtual std::vector<uint8_t> GetFloat(int n) const = 0;
  virtual void SetFloat(int n, const std::vector<uint8_t>& value) = 0;
  // What a debugger sees: up to `length` bytes from `address` on, as the CPU would read them,
  // ending before the first byte it cannot read; device windows show their content without
  // an access taking place.
  virtual std::vector<uint8_t> Inspect(uint32_t address, uint32_t length) const = 0;
  // Writes only where the module itself may write memory (the stack, inside one pool block);
  // false, writing nothing, elsewhere.
  virtual bool Write(uint32_t address, const void* data, uint32_t length) = 0;
  // Ends the run as a violation naming `why`.
  virtual void EndRun(const std::string& why) = 0;
  // The observer's WantsInstructions or WantsMemory changed (a debugger went away): the board
  // asks them again before the instruction runs (after a violation: before the next one) and
  // drops the work no one wants any more.
  virtual void WantsChanged() = 0;

 protected:
  ~Guest() = default;
};

// Every callback runs inside the board's Boot, on the boot's thread; none may boot the board.
// Addresses are guest addresses. "pc" is the address of the image instruction executing
// (for a foundation or PPI service: the instruction that called or jumped to it).
class BoardObserver {
 public:
  virtual ~BoardObserver() = default;

  // The image about to boot, its TE header at `loadAddress` (before OnBootStart).
  virtual void OnImage(const image::TeImage&, uint32_t /*loadAddress*/) {}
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
  virtual void OnMemory(Access, uint32_t /*pc*/, uint32_t /*address*/, uint32_t /*size*/,
                        uint64_t /*value*/) {}
  // What a violation broke: a rule of memory or the services, an instruction the board does
  // not run (or the processor refuses), or the instruction budget.
  enum class Fault { Access, Instruction, Hang };
  // A violation was found, `endsRun` when the run stops after it; the registers are those of
  // the instruction that made it. A debugger stub may block here too.
  virtual void OnViolation(const std::string& /*message*/, bool /*endsRun*/, Fault) {}
  // The boot is over; `report` is what Boot is about to return.
  virtual void OnBootEnd(const Report&) {}
  // Whether OnInstruction and OnMemory are wanted at all: watching instructions slows every
  // instruction, watching memory every access of the guest. Asked when the observer is
  // attached and after Guest::WantsChanged.
  virtual bool WantsInstructions() const { return true; }
  virtual bool WantsMemory() const { return true; }
};

// Several observers attached as one; each callback reaches them in order.
class ObserverList final : public BoardObserver {
 public:
  ObserverList() = default;
  explicit ObserverList(const std::vector<BoardObserver*>& observers);  // nulls are left out
  bool Empty() const { return observers_.empty(); }

  void OnImage(const image::TeImage& te, uint32_t loadAddress) override;
  void OnBootStart(Guest& guest) override;
  void OnInstruction(uint32_t pc, Guest& guest) override;
  void OnEvent(size_t index, const Event& e, uint32_t pc) override;
  void OnMemory(Access access, uint32_t pc, uint32_t address, uint32_t size,
                uint64_t value) override;
  void OnViolation(const std::string& message, bool endsRun, Fault fault) override;
  void OnBootEnd(const Report& report) override;
  bool WantsInstructions() const override;
  bool WantsMemory() const override;

 private:
  std::vector<BoardObserver*> observers_;
};

}  // namespace emu
