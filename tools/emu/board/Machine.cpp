// The machine: the engine's memory mapped once, one hook per kind of access, and each boot run
// from a fresh context. The hot path is OnCode: a plain image instruction with nothing
// watching is only counted.
#include "emu/board/Machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "Engine.h"
#include "GuestAccess.h"
#include "Instructions.h"
#include "PlacedImage.h"
#include "emu/board/MemoryMap.h"
#include "emu/scenario/HobList.h"
#include "image/Address.h"
#include "image/Error.h"
#include "image/Te.h"

namespace emu {
namespace {

uint64_t PageDown(uint64_t a) { return image::AlignDown(a, kPageSize); }
uint64_t PageUp(uint64_t a) { return image::AlignUp(a, kPageSize); }

}  // namespace

class Machine::Impl {
 public:
  Impl(Session& session, Platform& platform);
  ~Impl();
  Report Boot(const image::TeImage& te, const Scenario& s);
  void SetCoverageCounters(uint8_t* counters, size_t size) {
    coverage_ = size ? counters : nullptr;
    coverageSize_ = counters ? size : 0;
  }
  void SetObserver(BoardObserver* observer);

 private:
  // Coverage or an observer wants every instruction.
  bool Watched() const { return coverage_ || observer_; }
  static void OnCode(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  [[gnu::noinline]] void OnOtherCode(uint64_t address);
  void OnImageInstruction(uint64_t address);
  [[gnu::noinline]] bool OnSpecialInstruction(uint64_t address, Instruction insn);
  void OnTrapInstruction(uint64_t address);
  static uint64_t OnStackLoad(uc_engine* uc, uint64_t offset, unsigned size, void* user);
  static void OnStackStore(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                           void* user);
  static uint64_t OnPoolLoad(uc_engine* uc, uint64_t offset, unsigned size, void* user);
  static void OnPoolStore(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                          void* user);
  static bool OnPoolWrite(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                          int64_t value, void* user);
  static bool OnInvalidAccess(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                              int64_t value, void* user);
  static void OnObservedAccess(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                               int64_t value, void* user);
  static uint32_t OnPortIn(uc_engine* uc, uint32_t port, int size, void* user);
  static void OnPortOut(uc_engine* uc, uint32_t port, int size, uint32_t value, void* user);
  static int OnCpuid(uc_engine* uc, void* user);
  static uint64_t OnConfigRead(uc_engine* uc, uint64_t offset, unsigned size, void* user);
  static void OnConfigWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                            void* user);
  static uint64_t OnBoardRead(uc_engine* uc, uint64_t offset, unsigned size, void* user);
  static void OnBoardWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                           void* user);

  void Hook(int type, void* callback, uint64_t begin, uint64_t end, int instruction = 0);
  void PlaceHobList(const std::vector<uint8_t>& list);
  void ResetMemory();
  void Start(const image::TeImage& te, const Scenario& s);
  void Collect(const image::TeImage& te, const Scenario& s, uc_err err);

  Engine uc_;
  Session& session_;
  Platform& platform_;
  PlacedImage image_;
  uint8_t* coverage_ = nullptr;
  size_t coverageSize_ = 0;
  BoardObserver* observer_ = nullptr;  // what the hooks show the boot to
  bool memoryHooked_ = false;
  uint64_t budget_ = 0;  // the boot's instruction budget
  uc_hook observerHook_ = 0;
  GuestAccess guest_{session_, platform_};

  uint64_t foundationMapEnd_ = 0;
  std::optional<std::vector<uint8_t>> hobList_;
  uint32_t poolDirtyEnd_ = kPoolBase + kPoolSize;
  uint32_t stackDirtyBegin_ = kStackBase;
};

Machine::Impl::Impl(Session& session, Platform& platform) : session_(session), platform_(platform) {
  Check(uc_mem_map(uc_, kTrapBase, kTrapSize, UC_PROT_READ | UC_PROT_EXEC), "map trap page");
  foundationMapEnd_ = kFoundationBase + kPageSize;
  Check(uc_mem_map(uc_, kFoundationBase, kPageSize, UC_PROT_READ), "map foundation");
  Check(uc_mmio_map(uc_, kPoolBase, kPoolSize, OnPoolLoad, this, OnPoolStore, this), "map pool");
  Check(uc_mmio_map(uc_, kStackBase, kStackTop - kStackBase, OnStackLoad, this, OnStackStore, this),
        "map stack");
  Check(uc_mmio_map(uc_, kConfigBase, kConfigSize, OnConfigRead, this, OnConfigWrite, this),
        "map config window");
  Check(uc_mmio_map(uc_, kBoardPage, kBoardPageSize, OnBoardRead, this, OnBoardWrite, this),
        "map board windows");
  platform_.WriteTables(uc_);

  Hook(UC_HOOK_CODE, reinterpret_cast<void*>(OnCode), 1, 0);
  Hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(OnPoolWrite), kPoolBase,
       kPoolBase + kPoolSize - 1);
  Hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(OnInvalidAccess), 1, 0);
  Hook(UC_HOOK_INSN, reinterpret_cast<void*>(OnPortIn), 1, 0, UC_X86_INS_IN);
  Hook(UC_HOOK_INSN, reinterpret_cast<void*>(OnPortOut), 1, 0, UC_X86_INS_OUT);
  Hook(UC_HOOK_INSN, reinterpret_cast<void*>(OnCpuid), 1, 0, UC_X86_INS_CPUID);

  uc_.SaveContext();
}

Machine::Impl::~Impl() = default;

void Machine::Impl::Hook(int type, void* callback, uint64_t begin, uint64_t end, int instruction) {
  uc_hook handle;
  uc_err err = instruction
                   ? uc_hook_add(uc_, &handle, type, callback, this, begin, end, instruction)
                   : uc_hook_add(uc_, &handle, type, callback, this, begin, end);
  Check(err, "add hook");
}

// One hook for all code, since the engine pays for each code hook on every instruction.
// Runs before every instruction: a plain image instruction within the budget, with nothing
// watching, is only counted.
void Machine::Impl::OnCode(uc_engine*, uint64_t address, uint32_t, void* user) {
  auto* self = static_cast<Impl*>(user);
  Session& session = self->session_;
  uint64_t offset = address - self->image_.Load();
  if (offset < self->image_.Size() && session.instructions < self->budget_ && !self->Watched() &&
      self->image_.Instructions().KnownPlain(static_cast<uint32_t>(offset))) {
    ++session.instructions;
    session.pc = static_cast<uint32_t>(address);
    return;
  }
  self->OnOtherCode(address);
}

void Machine::Impl::OnOtherCode(uint64_t address) {
  if (address - image_.MapBegin() < image_.MapEnd() - image_.MapBegin())
    OnImageInstruction(address);
  else if (address - kTrapBase < kTrapSize)
    OnTrapInstruction(address);
  else  // the stack or the pool, fetched from as from a device
    session_.Stop("execution outside the image at " + Hex(address, 8));
}

// An instruction in the image's pages: counted against the budget, classified, and shown
// to the coverage counters and the observer.
void Machine::Impl::OnImageInstruction(uint64_t address) {
  session_.pc = static_cast<uint32_t>(address);
  uint64_t offset = address - image_.Load();
  if (++session_.instructions > budget_)
    return session_.Stop("instruction budget exceeded (hang?)");
  if (offset >= image_.Size())
    return session_.Stop("execution outside the image at " + Hex(address, 8));
  if (coverage_) {
    uint8_t& counter = coverage_[offset % coverageSize_];
    if (counter != 0xFF) ++counter;
  }
  InstructionCache& instructions = image_.Instructions();
  if (!instructions.KnownPlain(static_cast<uint32_t>(offset)) &&
      !OnSpecialInstruction(address, instructions.At(static_cast<uint32_t>(offset))))
    return;
  if (observer_) observer_->OnInstruction(static_cast<uint32_t>(address), guest_);
}

// WRMSR is traced; any other privileged instruction ends the run (false).
bool Machine::Impl::OnSpecialInstruction(uint64_t address, Instruction insn) {
  if (insn.kind == InstructionKind::Plain) return true;
  if (insn.kind == InstructionKind::Privileged) {
    session_.Stop(std::string("privileged instruction ") + insn.name + " at " + Hex(address, 8));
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
  if (address == kReturnStub) return;
  if (!platform_.Call(static_cast<uint32_t>(address)))
    session_.Stop("execution outside the image at " + Hex(address, 8));
}

uint64_t Machine::Impl::OnStackLoad(uc_engine*, uint64_t offset, unsigned size, void* user) {
  return static_cast<Impl*>(user)->session_.stackRam.Load(offset, size);
}

void Machine::Impl::OnStackStore(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                 void* user) {
  Session& session = static_cast<Impl*>(user)->session_;
  uint32_t address = kStackBase + static_cast<uint32_t>(offset);
  if (address < session.lowestStackWrite) session.lowestStackWrite = address;
  session.stackRam.Store(offset, size, value);
}

uint64_t Machine::Impl::OnPoolLoad(uc_engine*, uint64_t offset, unsigned size, void* user) {
  return static_cast<Impl*>(user)->session_.poolRam.Load(offset, size);
}

void Machine::Impl::OnPoolStore(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                void* user) {
  static_cast<Impl*>(user)->session_.poolRam.Store(offset, size, value);
}

bool Machine::Impl::OnPoolWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t,
                                void* user) {
  Session& session = static_cast<Impl*>(user)->session_;
  session.poolWriteEnd = std::max(session.poolWriteEnd, static_cast<uint32_t>(address + size));
  if (!session.pool.Inside(static_cast<uint32_t>(address), static_cast<uint32_t>(size)))
    session.Mark("write outside pool blocks at " + Hex(address, 8));
  return true;
}

bool Machine::Impl::OnInvalidAccess(uc_engine*, uc_mem_type type, uint64_t address, int size,
                                    int64_t, void* user) {
  auto* self = static_cast<Impl*>(user);
  std::string where = Hex(address, 8);
  std::string bytes = " (" + std::to_string(size) + " bytes)";
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
      self->session_.Stop("read of unmapped memory at " + where + bytes);
      break;
    case UC_MEM_WRITE_UNMAPPED:
      self->session_.Stop("write to unmapped memory at " + where + bytes);
      break;
    case UC_MEM_WRITE_PROT:
      if (address >= self->image_.MapBegin() && address < self->image_.MapEnd())
        self->session_.Stop("write to image at " + where);
      else if (address >= kFoundationBase && address < kFoundationLimit)
        self->session_.Stop("write to foundation memory at " + where);
      else
        self->session_.Stop("write to the trap page at " + where);
      break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      self->session_.Stop("execution outside the image at " + where);
      break;
    default:
      self->session_.Stop("read of protected memory at " + where + bytes);
      break;
  }
  return false;
}

void Machine::Impl::OnObservedAccess(uc_engine*, uc_mem_type type, uint64_t address, int size,
                                     int64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  if (!self->session_.Readable(static_cast<uint32_t>(address), static_cast<uint32_t>(size))) return;
  auto access = type == UC_MEM_WRITE ? BoardObserver::Access::Write : BoardObserver::Access::Read;
  self->observer_->OnMemory(access, self->session_.pc, static_cast<uint32_t>(address),
                            static_cast<uint32_t>(size), static_cast<uint64_t>(value));
}

void Machine::Impl::SetObserver(BoardObserver* observer) {
  observer_ = observer;
  const bool wantsMemory = observer_ && observer_->WantsMemory();
  if (wantsMemory && !memoryHooked_)
    Check(uc_hook_add(uc_, &observerHook_, UC_HOOK_MEM_READ_AFTER | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(OnObservedAccess), this, 1, 0),
          "add observer hook");
  if (!wantsMemory && memoryHooked_) Check(uc_hook_del(uc_, observerHook_), "remove observer hook");
  memoryHooked_ = wantsMemory;
}

uint32_t Machine::Impl::OnPortIn(uc_engine*, uint32_t port, int size, void* user) {
  return static_cast<Impl*>(user)->platform_.PortIn(port, size);
}

void Machine::Impl::OnPortOut(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
  static_cast<Impl*>(user)->platform_.PortOut(port, size, value);
}

int Machine::Impl::OnCpuid(uc_engine*, void* user) {
  static_cast<Impl*>(user)->platform_.Cpuid();
  return 1;
}

uint64_t Machine::Impl::OnConfigRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  return static_cast<Impl*>(user)->platform_.ConfigRead(offset, size);
}

void Machine::Impl::OnConfigWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                  void* user) {
  static_cast<Impl*>(user)->platform_.ConfigWrite(offset, size, value);
}

uint64_t Machine::Impl::OnBoardRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  return static_cast<Impl*>(user)->platform_.BoardRead(offset, size);
}

void Machine::Impl::OnBoardWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                 void* user) {
  static_cast<Impl*>(user)->platform_.BoardWrite(offset, size, value);
}

void Machine::Impl::PlaceHobList(const std::vector<uint8_t>& list) {
  // The guest cannot write the list, so an unchanged one is still in place.
  if (list == hobList_) return;
  uint64_t end = PageUp(uint64_t{kHobList} + list.size());
  if (end != foundationMapEnd_) {
    Check(uc_mem_unmap(uc_, kFoundationBase, foundationMapEnd_ - kFoundationBase),
          "unmap foundation");
    Check(uc_mem_map(uc_, kFoundationBase, end - kFoundationBase, UC_PROT_READ), "map foundation");
    platform_.WriteTables(uc_);
    foundationMapEnd_ = end;
  }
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
  platform_.Reset(s);

  Start(te, s);
  uint32_t entry;
  Check(uc_reg_read(uc_, UC_X86_REG_EIP, &entry), "read EIP");
  uc_err err = uc_emu_start(uc_, entry, kReturnStub, 0, 0);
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
  if (!session_.stopped) {
    if (err != UC_ERR_OK)
      session_.Stop(std::string("CPU fault: ") + uc_strerror(err) + " at " + Hex(eip, 8));
    else if (eip == kReturnStub)
      r.status = eax;
    else
      session_.Stop("the run ended at " + Hex(eip, 8) + " without returning");
  }

  uint8_t fp7[16] = {};
  Check(uc_reg_read(uc_, UC_X86_REG_FP7, fp7), "read MM7");
  std::memcpy(&r.mm7, fp7, 8);

  r.loadAddress = s.loadAddress;
  r.relocationDelta = static_cast<int32_t>(te.RelocationDelta(s.loadAddress));
  r.fileHandle = s.fileHandle;
  Metrics& m = r.metrics;
  m.instructions = session_.instructions;
  m.instructionsOutsidePoll = session_.instructions - session_.PollInstructions();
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
