// The machine's lifecycle: the engine's memory mapped and hooked once, then each boot run from
// a fresh context and collected into its report.
#include "emu/board/Machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "MachineImpl.h"
#include "emu/board/MemoryMap.h"
#include "emu/scenario/HobList.h"
#include "image/Address.h"
#include "image/Error.h"
#include "image/Te.h"

namespace emu {
namespace {

// Keeps one engine alive across boots: the constructor builds the mappings and hooks, and Boot
// then replaces just what differs between runs. Boot places the image and HOB list, clears memory
// the last run dirtied, restores the registers, resets session and platform, and starts the
// engine. The hooks record into the shared session while the guest runs; Collect turns that and
// the final registers into the report. The dirty bounds saved after a run are what the next boot
// clears, so they must be updated before anything can leave Boot.
uint64_t PageDown(uint64_t a) { return image::AlignDown(a, kPageSize); }
uint64_t PageUp(uint64_t a) { return image::AlignUp(a, kPageSize); }

}  // namespace

Machine::Impl::Impl(Session& session, Platform& platform) : session_(session), platform_(platform) {
  Check(uc_mem_map(uc_, kTrapBase, kTrapSize, UC_PROT_READ | UC_PROT_EXEC), "map trap page");
  foundationMapEnd_ = kFoundationBase + kPageSize;
  Check(uc_mem_map(uc_, kFoundationBase, kPageSize, UC_PROT_READ), "map foundation");
  // Pool and stack are callback windows rather than plain memory, so guest loads and stores there
  // go through the handlers.
  Check(uc_mmio_map(uc_, kPoolBase, kPoolSize, OnPoolLoad, this, OnPoolStore, this), "map pool");
  Check(uc_mmio_map(uc_, kStackBase, kStackTop - kStackBase, OnStackLoad, this, OnStackStore, this),
        "map stack");
  Check(uc_mmio_map(uc_, kConfigBase, kConfigSize, OnConfigRead, this, OnConfigWrite, this),
        "map config window");
  Check(uc_mmio_map(uc_, kBoardPage, kBoardPageSize, OnBoardRead, this, OnBoardWrite, this),
        "map board windows");
  // The tables lie in guest memory, so the foundation must be mapped first.
  platform_.WriteTables(uc_);
  // With exits enabled, Unicorn stops at the addresses in its exit list and ignores the until
  // argument of uc_emu_start.
  Check(uc_ctl_exits_enable(uc_), "enable exits");

  // A begin above the end, here 1 and 0, is Unicorn's way to hook the whole address space. Where a
  // real range is given its end is inclusive, hence the - 1 for the pool below.
  Hook(UC_HOOK_CODE, reinterpret_cast<void*>(OnCode), 1, 0);
  Hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(OnPoolWrite), kPoolBase,
       kPoolBase + kPoolSize - 1);
  Hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(OnInvalidAccess), 1, 0);
  Hook(UC_HOOK_INSN, reinterpret_cast<void*>(OnPortIn), 1, 0, UC_X86_INS_IN);
  Hook(UC_HOOK_INSN, reinterpret_cast<void*>(OnPortOut), 1, 0, UC_X86_INS_OUT);
  Hook(UC_HOOK_INSN, reinterpret_cast<void*>(OnCpuid), 1, 0, UC_X86_INS_CPUID);

  // Taken before any guest code has run, so each boot restores untouched registers. The context
  // does not carry memory contents, which is why Boot resets those separately.
  uc_.SaveContext();
}

Machine::Impl::~Impl() = default;

// An instruction id of 0 means the hook takes none; UC_HOOK_INSN needs one as an extra variadic
// argument. Passing this as user data is what lets the static callbacks find their Impl.
void Machine::Impl::Hook(int type, void* callback, uint64_t begin, uint64_t end, int instruction) {
  uc_hook handle;
  uc_err err = instruction
                   ? uc_hook_add(uc_, &handle, type, callback, this, begin, end, instruction)
                   : uc_hook_add(uc_, &handle, type, callback, this, begin, end);
  Check(err, "add hook");
}

void Machine::Impl::SetObserver(BoardObserver* observer) {
  observer_ = observer;
  HookObserver();
}

// Also during a boot, after Guest::WantsChanged: a hook removed there runs no more, and with
// nothing left watching the instructions take the fast path again.
void Machine::Impl::HookObserver() {
  observerWantsInstructions_ = observer_ && observer_->WantsInstructions();
  fastBudget_ = Watched() ? 0 : budget_;
  const bool wantsMemory = observer_ && observer_->WantsMemory();
  if (wantsMemory && !memoryHooked_)
    Check(uc_hook_add(uc_, &observerHook_, UC_HOOK_MEM_READ_AFTER | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(OnObservedAccess), this, 1, 0),
          "add observer hook");
  if (!wantsMemory && memoryHooked_) Check(uc_hook_del(uc_, observerHook_), "remove observer hook");
  memoryHooked_ = wantsMemory;
}

void Machine::Impl::PlaceHobList(const std::vector<uint8_t>& list) {
  // The guest cannot write the list, so an unchanged one is still in place.
  if (list == hobList_) return;
  uint64_t end = PageUp(uint64_t{kHobList} + list.size());
  if (end != foundationMapEnd_) {
    // Unmapping discards the tables along with the old list, so they are written again once the
    // region is mapped at its new size. A list that still fits the same pages skips this.
    Check(uc_mem_unmap(uc_, kFoundationBase, foundationMapEnd_ - kFoundationBase),
          "unmap foundation");
    Check(uc_mem_map(uc_, kFoundationBase, end - kFoundationBase, UC_PROT_READ), "map foundation");
    platform_.WriteTables(uc_);
    foundationMapEnd_ = end;
  }
  // Covers everything up to the end of the mapping, so the zeros erase the tail of a longer
  // previous list.
  std::vector<uint8_t> area(end - kHobList, 0);
  std::copy(list.begin(), list.end(), area.begin());
  Check(uc_mem_write(uc_, kHobList, area.data(), area.size()), "write HOB list");
  hobList_ = list;
}

// Gives the pool and the stack fresh contents where the previous boot touched them.
void Machine::Impl::ResetMemory() {
  session_.poolRam.Clear(kPoolBase, poolDirtyEnd_);
  session_.stackRam.Clear(stackDirtyBegin_, kStackTop);
}

Report Machine::Impl::Boot(const image::TeImage& te, const Scenario& s) {
  image_.Place(uc_, te, s.loadAddress);
  PlaceHobList(BuildHobList(s));
  ResetMemory();
  uc_.RestoreContext();
  session_.Reset(uc_, s);
  session_.imageBegin = image_.MapBegin();
  session_.imageEnd = image_.MapEnd();
  session_.imagePages = image_.Pages();
  session_.foundationEnd = foundationMapEnd_;
  session_.observer = observer_;
  budget_ = s.instructionBudget;
  fastBudget_ = Watched() ? 0 : budget_;
  platform_.Reset(s);

  Start(te, s);
  uint32_t entry;
  Check(uc_reg_read(uc_, UC_X86_REG_EIP, &entry), "read EIP");
  image_.ArmExits(uc_);
  uc_err err = uc_emu_start(uc_, entry, 0, 0, 0);  // until the return stub, a stop or an exit
  poolDirtyEnd_ = std::max(session_.pool.End(), session_.poolWriteEnd);
  stackDirtyBegin_ =
      static_cast<uint32_t>(PageDown(std::min(session_.lowestStackWrite, kEntryEsp)));
  if (session_.internalError) throw image::InternalError(*session_.internalError);
  Collect(te, s, err);
  if (observer_) observer_->OnBootEnd(session_.report);
  return std::move(session_.report);
}

// The entry point's frame and registers, and the observer told the boot starts (it may move
// EIP).
void Machine::Impl::Start(const image::TeImage& te, const Scenario& s) {
  // The stack as a 32-bit C call leaves it: return address at ESP, then the two arguments at ESP +
  // 4 and ESP + 8. Returning from the entry point lands on kReturnStub, which Collect takes as a
  // normal end.
  uint32_t frame[3] = {kReturnStub, s.fileHandle, platform_.ServicesPointer()};
  session_.Write(kEntryEsp, frame, sizeof frame);
  uint32_t esp = kEntryEsp;
  Check(uc_reg_write(uc_, UC_X86_REG_ESP, &esp), "set ESP");
  uint32_t entry = te.EntryAddress(s.loadAddress);
  Check(uc_reg_write(uc_, UC_X86_REG_EIP, &entry), "set EIP");
  if (observer_) {
    observer_->OnImage(te, s.loadAddress);
    observer_->OnBootStart(guest_);
  }
}

void Machine::Impl::Collect(const image::TeImage& te, const Scenario& s, uc_err err) {
  Report& r = session_.report;
  uint32_t eip, eax;
  Check(uc_reg_read(uc_, UC_X86_REG_EIP, &eip), "read EIP");
  Check(uc_reg_read(uc_, UC_X86_REG_EAX, &eax), "read EAX");
  // A run already stopped keeps its first reason, and the final EIP is not interpreted.
  if (!session_.stopped) {
    if (err != UC_ERR_OK)
      session_.Stop(std::string("CPU fault: ") + uc_strerror(err) + " at " + Hex(eip, 8),
                    BoardObserver::Fault::Instruction);
    else if (eip == kReturnStub)
      r.status = eax;
    else if (image_.EndsBefore(eip)) {
      // The engine ends before such an instruction without an error and without running the code
      // hook on it, so pc is set here and the fault is reported as the processor would raise it.
      session_.pc = eip;
      session_.Stop(std::string("CPU fault: ") + uc_strerror(UC_ERR_INSN_INVALID) + " at " +
                        Hex(eip, 8),
                    BoardObserver::Fault::Instruction);
    } else
      session_.Stop("the run ended at " + Hex(eip, 8) + " without returning");
  }

  // MM7 is the low 64 bits of physical register FP7, whatever the x87 stack top is, so the first
  // eight bytes are kept.
  uint8_t fp7[16] = {};
  Check(uc_reg_read(uc_, UC_X86_REG_FP7, fp7), "read MM7");
  std::memcpy(&r.mm7, fp7, 8);

  r.loadAddress = s.loadAddress;
  r.relocationDelta = static_cast<int32_t>(te.RelocationDelta(s.loadAddress));
  r.fileHandle = s.fileHandle;
  Metrics& m = r.metrics;
  m.instructions = session_.instructions;
  m.instructionsOutsidePoll = session_.instructions - session_.PollInstructions();
  // The min yields a peak of 0 when nothing was written below the entry ESP, where the unsigned
  // subtraction could otherwise wrap. A lowest write 0x40 below it gives 0x40.
  m.stackPeak = kEntryEsp - std::min(session_.lowestStackWrite, kEntryEsp);
  m.imageSize = te.Size();
  platform_.Collect(r);
}

Machine::Machine(Session& session, Platform& platform)
    : impl_(std::make_unique<Impl>(session, platform)) {}
Machine::~Machine() = default;
Report Machine::Boot(const image::TeImage& te, const Scenario& s) { return impl_->Boot(te, s); }
void Machine::SetCoverageCounters(uint8_t* counters, size_t size) {
  impl_->SetCoverageCounters(counters, size);
}
void Machine::SetObserver(BoardObserver* observer) { impl_->SetObserver(observer); }

}  // namespace emu
