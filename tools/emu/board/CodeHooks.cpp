// The code hook, the engine's cost on every instruction: the fast path for a plain image
// instruction, then the budget, the instruction checks, the observer and the trap page.
#include "MachineImpl.h"

namespace emu {

// One hook for all code, since the engine pays for each code hook on every instruction.
// Runs before every instruction: a plain image instruction within the budget, with nothing
// watching, is only counted; while watched, it is counted and shown to the watchers.
void Machine::Impl::OnCode(uc_engine*, uint64_t address, uint32_t, void* user) {
  auto* self = static_cast<Impl*>(user);
  Session& session = self->session_;
  uint64_t offset = address - self->image_.Load();
  if (offset < self->image_.Size() &&
      self->image_.Instructions().KnownPlain(static_cast<uint32_t>(offset))) {
    if (session.instructions < self->fastBudget_) {
      ++session.instructions;
      session.pc = static_cast<uint32_t>(address);
      return;
    }
    if (session.instructions < self->budget_) {  // watched (fastBudget_ is 0)
      ++session.instructions;
      session.pc = static_cast<uint32_t>(address);
      return self->OnWatchedInstruction(address, offset);
    }
  }
  self->OnOtherCode(address);
}

void Machine::Impl::OnWatchedInstruction(uint64_t address, uint64_t offset) {
  Guarded(session_, [&] {
    CountCoverage(offset);
    if (observerWantsInstructions_)
      observer_->OnInstruction(static_cast<uint32_t>(address), guest_);
    if (guest_.TakeWantsChanged()) HookObserver();
  });
}

void Machine::Impl::CountCoverage(uint64_t offset) {
  if (!coverage_) return;
  uint8_t& counter = coverage_[offset % coverageSize_];
  if (counter != 0xFF) ++counter;
}

// Out of line, with its exception guard, so that the fast path above needs no frame.
void Machine::Impl::OnOtherCode(uint64_t address) {
  Guarded(session_, [&] {
    if (address - image_.MapBegin() < image_.MapEnd() - image_.MapBegin())
      OnImageInstruction(address);
    else if (address - kTrapBase < kTrapSize)
      OnTrapInstruction(address);
    else  // the stack or the pool, fetched from as from a device
      session_.Stop("execution outside the image at " + Hex(address, 8));
  });
}

// An instruction in the image's pages: counted against the budget, classified, and shown
// to the coverage counters and the observer.
void Machine::Impl::OnImageInstruction(uint64_t address) {
  session_.pc = static_cast<uint32_t>(address);
  uint64_t offset = address - image_.Load();
  if (++session_.instructions > budget_)
    return session_.Stop("instruction budget exceeded (hang?)", BoardObserver::Fault::Hang);
  if (offset >= image_.Size())
    return session_.Stop("execution outside the image at " + Hex(address, 8));
  CountCoverage(offset);
  InstructionCache& instructions = image_.Instructions();
  if (!instructions.KnownPlain(static_cast<uint32_t>(offset)) &&
      !OnSpecialInstruction(address, instructions.At(static_cast<uint32_t>(offset))))
    return;
  if (observerWantsInstructions_) observer_->OnInstruction(static_cast<uint32_t>(address), guest_);
  if (guest_.TakeWantsChanged()) HookObserver();
}

// WRMSR is traced; any other privileged instruction, and any x87, MMX, SSE or AVX instruction
// but the services-pointer slot's moves, ends the run (false).
bool Machine::Impl::OnSpecialInstruction(uint64_t address, Instruction insn) {
  if (insn.kind == InstructionKind::Plain) return true;
  if (insn.kind == InstructionKind::Privileged) {
    session_.Stop(std::string("privileged instruction ") + insn.name + " at " + Hex(address, 8),
                  BoardObserver::Fault::Instruction);
    return false;
  }
  if (insn.kind == InstructionKind::FloatingPoint) {
    session_.Stop(std::string(insn.name) + " instruction at " + Hex(address, 8) +
                  " (none is executed but the moves of the services-pointer slot MM7)",
                  BoardObserver::Fault::Instruction);
    return false;
  }
  uint32_t ecx, eax, edx;
  ecx = session_.Register(UC_X86_REG_ECX);
  eax = session_.Register(UC_X86_REG_EAX);
  edx = session_.Register(UC_X86_REG_EDX);
  Event e;
  e.kind = EventKind::Wrmsr;
  e.address = ecx;
  e.value = uint64_t{edx} << 32 | eax;
  session_.Trace(std::move(e));
  return true;
}

void Machine::Impl::OnTrapInstruction(uint64_t address) {
  if (address == kReturnStub) return session_.Finish();
  if (!platform_.Call(static_cast<uint32_t>(address)))
    session_.Stop("execution outside the image at " + Hex(address, 8));
}

}  // namespace emu
