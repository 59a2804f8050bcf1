#include "emu/boot/Board.h"

#include <unicorn/unicorn.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "emu/platform/Devices.h"
#include "emu/platform/Foundation.h"
#include "../board/Instructions.h"
#include "emu/board/Session.h"
#include "emu/coverage/Coverage.h"
#include "emu/report/PolicyDecode.h"
#include "emu/scenario/HobList.h"
#include "image/Address.h"
#include "image/Error.h"
#include "image/Te.h"

namespace emu {
namespace {

struct FixedRegion {
  uint32_t begin;
  uint32_t size;
  const char* name;
};
constexpr FixedRegion kFixedRegions[] = {
    {kConfigBase, kConfigSize, "the PCI configuration window"},
    {kTrapBase, kTrapSize, "the trap page"},
    {kFoundationBase, kFoundationLimit - kFoundationBase, "the foundation area"},
    {kPoolBase, kPoolSize, "the pool"},
    {kStackBase, kStackTop - kStackBase, "the stack"},
    {kBoardPage, kBoardPageSize, "the board windows"},
};

uint64_t PageDown(uint64_t a) { return image::AlignDown(a, kPageSize); }
uint64_t PageUp(uint64_t a) { return image::AlignUp(a, kPageSize); }

// Unicorn's names for Guest::Register, in its order.
constexpr int kUnicornRegisters[Guest::kRegisterCount] = {
    UC_X86_REG_EAX, UC_X86_REG_ECX,    UC_X86_REG_EDX, UC_X86_REG_EBX,
    UC_X86_REG_ESP, UC_X86_REG_EBP,    UC_X86_REG_ESI, UC_X86_REG_EDI,
    UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_CS,  UC_X86_REG_SS,
    UC_X86_REG_DS,  UC_X86_REG_ES,     UC_X86_REG_FS,  UC_X86_REG_GS};

// Unicorn's names for the x87 control registers of Guest::GetFloat, in its order.
constexpr int kUnicornFloatControls[] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG,
                                         UC_X86_REG_FCS,  UC_X86_REG_FIP,  UC_X86_REG_FDS,
                                         UC_X86_REG_FDP,  UC_X86_REG_FOP};
constexpr int kFloatStackRegisters = 8;
constexpr int kFloatTopShift = 11;  // FPSW bits 13:11: the physical register that is ST(0)

class GuestAccess final : public Guest {
 public:
  GuestAccess(Session& session, const Devices& devices) : session_(session), devices_(devices) {}
  uint32_t Get(Register r) const override {
    return session_.Register(kUnicornRegisters[static_cast<int>(r)]);
  }
  void Set(Register r, uint32_t value) override {
    session_.SetRegister(kUnicornRegisters[static_cast<int>(r)], value);
  }
  bool Read(uint32_t address, void* out, uint32_t length) const override {
    return session_.Read(address, out, length);
  }
  std::vector<uint8_t> GetFloat(int n) const override {
    if (n >= kFloatStackRegisters) {
      uint64_t value = 0;  // some are narrower, a few wider
      Checked(uc_reg_read(session_.uc, kUnicornFloatControls[n - kFloatStackRegisters], &value));
      return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    }
    uint8_t value[16] = {};
    Checked(uc_reg_read(session_.uc, PhysicalFloat(n), value));
    return std::vector<uint8_t>(value, value + 10);
  }
  void SetFloat(int n, const std::vector<uint8_t>& bytes) override {
    uint8_t value[16] = {};
    std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), sizeof value), value);
    Checked(uc_reg_write(session_.uc,
                         n >= kFloatStackRegisters ? kUnicornFloatControls[n - kFloatStackRegisters]
                                                   : PhysicalFloat(n),
                         value));
  }
  std::vector<uint8_t> Inspect(uint32_t address, uint32_t length) const override {
    std::vector<uint8_t> bytes;
    for (uint64_t a = address; a < uint64_t{address} + length && a < image::kAddressSpace; ++a) {
      uint8_t byte;
      if (session_.Read(static_cast<uint32_t>(a), &byte, 1))
        bytes.push_back(byte);
      else if (std::optional<uint8_t> device = devices_.Peek(static_cast<uint32_t>(a)))
        bytes.push_back(*device);
      else
        break;
    }
    return bytes;
  }
  bool Write(uint32_t address, const void* data, uint32_t length) override {
    if (length == 0 || uint64_t{address} + length > image::kAddressSpace ||
        !session_.ServiceWritable(address, length))
      return false;
    session_.Write(address, data, length);
    return true;
  }
  void EndRun(const std::string& why) override { session_.Stop(why); }

 private:
  // Unicorn's register for ST(n): physical register (top + n) mod 8.
  int PhysicalFloat(int n) const {
    uint32_t status = session_.Register(UC_X86_REG_FPSW);
    return UC_X86_REG_FP0 +
           static_cast<int>(((status >> kFloatTopShift) + n) % kFloatStackRegisters);
  }

  void Checked(uc_err err) const {
    if (err != UC_ERR_OK)
      session_.Fail(std::string("emulator: an x87 register: ") + uc_strerror(err));
  }

  Session& session_;
  const Devices& devices_;
};

// The engine and its saved entry context, released however construction ends.
class Engine {
 public:
  Engine() { Check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "open"); }
  ~Engine() {
    if (context_) uc_context_free(context_);
    uc_close(uc_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  operator uc_engine*() const { return uc_; }

  void SaveContext() {
    if (!context_) Check(uc_context_alloc(uc_, &context_), "allocate context");
    Check(uc_context_save(uc_, context_), "save context");
  }
  void RestoreContext() { Check(uc_context_restore(uc_, context_), "restore context"); }

 private:
  uc_engine* uc_ = nullptr;
  uc_context* context_ = nullptr;
};

}  // namespace

class Board::Impl {
 public:
  Impl();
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
  void PlaceImage(const image::TeImage& te, uint32_t loadAddress);
  void PlaceHobList(const std::vector<uint8_t>& list);
  void ResetMemory();
  void Collect(const image::TeImage& te, const Scenario& s, uc_err err);

  Engine uc_;
  Session session_;
  Devices devices_{session_};
  Foundation foundation_{session_, devices_};

  // The placed image: its source bytes and load address decide whether the next boot
  // may reuse it.
  bool imagePlaced_ = false;
  std::vector<uint8_t> imageSource_;
  uint32_t imageLoad_ = 0;
  uint32_t imageSize_ = 0;
  uint64_t imageMapBegin_ = 0;
  uint64_t imageMapEnd_ = 0;
  std::vector<uint8_t> imagePages_;
  InstructionCache instructions_;
  uint8_t* coverage_ = nullptr;
  size_t coverageSize_ = 0;
  // What the hooks call: the coverage collector the environment names and the observer set,
  // together; null when there is neither.
  BoardObserver* observer_ = nullptr;
  BoardObserver* environmentCoverage_ = CoverageFromEnvironment();
  ObserverList attached_;
  bool memoryHooked_ = false;
  uint64_t budget_ = 0;  // the boot's instruction budget
  uc_hook observerHook_ = 0;
  GuestAccess guest_{session_, devices_};

  uint64_t foundationMapEnd_ = 0;
  std::optional<std::vector<uint8_t>> hobList_;
  uint32_t poolDirtyEnd_ = kPoolBase + kPoolSize;
  uint32_t stackDirtyBegin_ = kStackBase;
};

Board::Impl::Impl() {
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
  Foundation::WriteTables(uc_);

  Hook(UC_HOOK_CODE, reinterpret_cast<void*>(OnCode), 1, 0);
  Hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(OnPoolWrite), kPoolBase,
       kPoolBase + kPoolSize - 1);
  Hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(OnInvalidAccess), 1, 0);
  Hook(UC_HOOK_INSN, reinterpret_cast<void*>(OnPortIn), 1, 0, UC_X86_INS_IN);
  Hook(UC_HOOK_INSN, reinterpret_cast<void*>(OnPortOut), 1, 0, UC_X86_INS_OUT);
  Hook(UC_HOOK_INSN, reinterpret_cast<void*>(OnCpuid), 1, 0, UC_X86_INS_CPUID);

  uc_.SaveContext();
  SetObserver(nullptr);  // attaches the environment's coverage collector, if there is one
}

Board::Impl::~Impl() = default;

void Board::Impl::Hook(int type, void* callback, uint64_t begin, uint64_t end, int instruction) {
  uc_hook handle;
  uc_err err = instruction
                   ? uc_hook_add(uc_, &handle, type, callback, this, begin, end, instruction)
                   : uc_hook_add(uc_, &handle, type, callback, this, begin, end);
  Check(err, "add hook");
}

// One hook for all code, since the engine pays for each code hook on every instruction.
// Runs before every instruction: a plain image instruction within the budget, with nothing
// watching, is only counted.
void Board::Impl::OnCode(uc_engine*, uint64_t address, uint32_t, void* user) {
  auto* self = static_cast<Impl*>(user);
  Session& session = self->session_;
  uint64_t offset = address - self->imageLoad_;
  if (offset < self->imageSize_ && session.instructions < self->budget_ && !self->Watched() &&
      self->instructions_.KnownPlain(static_cast<uint32_t>(offset))) {
    ++session.instructions;
    session.pc = static_cast<uint32_t>(address);
    return;
  }
  self->OnOtherCode(address);
}

void Board::Impl::OnOtherCode(uint64_t address) {
  if (address - imageMapBegin_ < imageMapEnd_ - imageMapBegin_)
    OnImageInstruction(address);
  else if (address - kTrapBase < kTrapSize)
    OnTrapInstruction(address);
  else  // the stack or the pool, fetched from as from a device
    session_.Stop("execution outside the image at " + Hex(address, 8));
}

// An instruction in the image's pages: counted against the budget, classified, and shown
// to the coverage counters and the observer.
void Board::Impl::OnImageInstruction(uint64_t address) {
  session_.pc = static_cast<uint32_t>(address);
  uint64_t offset = address - imageLoad_;
  if (++session_.instructions > budget_)
    return session_.Stop("instruction budget exceeded (hang?)");
  if (offset >= imageSize_)
    return session_.Stop("execution outside the image at " + Hex(address, 8));
  if (coverage_) {
    uint8_t& counter = coverage_[offset % coverageSize_];
    if (counter != 0xFF) ++counter;
  }
  if (!instructions_.KnownPlain(static_cast<uint32_t>(offset)) &&
      !OnSpecialInstruction(address, instructions_.At(static_cast<uint32_t>(offset))))
    return;
  if (observer_) observer_->OnInstruction(static_cast<uint32_t>(address), guest_);
}

// WRMSR is traced; any other privileged instruction ends the run (false).
bool Board::Impl::OnSpecialInstruction(uint64_t address, Instruction insn) {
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

void Board::Impl::OnTrapInstruction(uint64_t address) {
  if (address == Foundation::kReturnStub) return;
  if (!foundation_.Call(static_cast<uint32_t>(address)))
    session_.Stop("execution outside the image at " + Hex(address, 8));
}

uint64_t Board::Impl::OnStackLoad(uc_engine*, uint64_t offset, unsigned size, void* user) {
  return static_cast<Impl*>(user)->session_.stackRam.Load(offset, size);
}

void Board::Impl::OnStackStore(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                               void* user) {
  Session& session = static_cast<Impl*>(user)->session_;
  uint32_t address = kStackBase + static_cast<uint32_t>(offset);
  if (address < session.lowestStackWrite) session.lowestStackWrite = address;
  session.stackRam.Store(offset, size, value);
}

uint64_t Board::Impl::OnPoolLoad(uc_engine*, uint64_t offset, unsigned size, void* user) {
  return static_cast<Impl*>(user)->session_.poolRam.Load(offset, size);
}

void Board::Impl::OnPoolStore(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                              void* user) {
  static_cast<Impl*>(user)->session_.poolRam.Store(offset, size, value);
}

bool Board::Impl::OnPoolWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t,
                              void* user) {
  Session& session = static_cast<Impl*>(user)->session_;
  session.poolWriteEnd = std::max(session.poolWriteEnd, static_cast<uint32_t>(address + size));
  if (!session.pool.Inside(static_cast<uint32_t>(address), static_cast<uint32_t>(size)))
    session.Mark("write outside pool blocks at " + Hex(address, 8));
  return true;
}

bool Board::Impl::OnInvalidAccess(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                                  void* user) {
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
      if (address >= self->imageMapBegin_ && address < self->imageMapEnd_)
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

void Board::Impl::OnObservedAccess(uc_engine*, uc_mem_type type, uint64_t address, int size,
                                   int64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  if (!self->session_.Readable(static_cast<uint32_t>(address), static_cast<uint32_t>(size))) return;
  auto access = type == UC_MEM_WRITE ? BoardObserver::Access::Write : BoardObserver::Access::Read;
  self->observer_->OnMemory(access, self->session_.pc, static_cast<uint32_t>(address),
                            static_cast<uint32_t>(size), static_cast<uint64_t>(value));
}

void Board::Impl::SetObserver(BoardObserver* observer) {
  attached_ = ObserverList({environmentCoverage_, observer});
  observer_ = attached_.Empty() ? nullptr : &attached_;
  const bool wantsMemory = observer_ && observer_->WantsMemory();
  if (wantsMemory && !memoryHooked_)
    Check(uc_hook_add(uc_, &observerHook_, UC_HOOK_MEM_READ_AFTER | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(OnObservedAccess), this, 1, 0),
          "add observer hook");
  if (!wantsMemory && memoryHooked_) Check(uc_hook_del(uc_, observerHook_), "remove observer hook");
  memoryHooked_ = wantsMemory;
}

uint32_t Board::Impl::OnPortIn(uc_engine*, uint32_t port, int size, void* user) {
  return static_cast<Impl*>(user)->devices_.PortIn(port, size);
}

void Board::Impl::OnPortOut(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
  static_cast<Impl*>(user)->devices_.PortOut(port, size, value);
}

int Board::Impl::OnCpuid(uc_engine*, void* user) {
  static_cast<Impl*>(user)->devices_.Cpuid();
  return 1;
}

uint64_t Board::Impl::OnConfigRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  return static_cast<Impl*>(user)->devices_.ConfigRead(offset, size);
}

void Board::Impl::OnConfigWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                void* user) {
  static_cast<Impl*>(user)->devices_.ConfigWrite(offset, size, value);
}

uint64_t Board::Impl::OnBoardRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  return static_cast<Impl*>(user)->devices_.BoardRead(offset, size);
}

void Board::Impl::OnBoardWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                               void* user) {
  static_cast<Impl*>(user)->devices_.BoardWrite(offset, size, value);
}

void Board::Impl::PlaceImage(const image::TeImage& te, uint32_t loadAddress) {
  if (imagePlaced_ && loadAddress == imageLoad_ && te.Bytes() == imageSource_) return;
  uint64_t begin = PageDown(loadAddress);
  uint64_t end = PageUp(uint64_t{loadAddress} + te.Size());
  // The rule fwpack rebase keeps: not 0, on the image's alignment, below 4 GiB.
  try {
    te.CheckPlacement(loadAddress);
  } catch (const image::FormatError& e) {
    throw PlacementError(e.what());
  }
  std::string range = Hex(loadAddress, 8) + "-" + Hex(uint64_t{loadAddress} + te.Size() - 1, 8);
  for (const FixedRegion& r : kFixedRegions)
    if (begin < uint64_t{r.begin} + r.size && r.begin < end)
      throw PlacementError("the image at " + range + " overlaps " + r.name);

  // Code translated from the previous image must not run again.
  if (imagePlaced_)
    Check(uc_ctl_remove_cache(uc_, imageMapBegin_, imageMapEnd_), "drop translated code");
  if (imagePlaced_ && (begin != imageMapBegin_ || end != imageMapEnd_)) {
    Check(uc_mem_unmap(uc_, imageMapBegin_, imageMapEnd_ - imageMapBegin_), "unmap image");
    imagePlaced_ = false;
  }
  if (!imagePlaced_) {
    Check(uc_mem_map(uc_, begin, end - begin, UC_PROT_READ | UC_PROT_EXEC), "map image");
  }
  imagePages_.assign(end - begin, 0);
  std::vector<uint8_t> relocated = te.Relocated(loadAddress);
  std::memcpy(imagePages_.data() + (loadAddress - begin), relocated.data(), relocated.size());
  Check(uc_mem_write(uc_, begin, imagePages_.data(), imagePages_.size()), "write image");

  instructions_.Reset(std::move(relocated));
  imagePlaced_ = true;
  imageSource_ = te.Bytes();
  imageLoad_ = loadAddress;
  imageSize_ = te.Size();
  imageMapBegin_ = begin;
  imageMapEnd_ = end;
}

void Board::Impl::PlaceHobList(const std::vector<uint8_t>& list) {
  // The guest cannot write the list, so an unchanged one is still in place.
  if (list == hobList_) return;
  uint64_t end = PageUp(uint64_t{kHobList} + list.size());
  if (end != foundationMapEnd_) {
    Check(uc_mem_unmap(uc_, kFoundationBase, foundationMapEnd_ - kFoundationBase),
          "unmap foundation");
    Check(uc_mem_map(uc_, kFoundationBase, end - kFoundationBase, UC_PROT_READ), "map foundation");
    Foundation::WriteTables(uc_);
    foundationMapEnd_ = end;
  }
  std::vector<uint8_t> area(end - kHobList, 0);
  std::copy(list.begin(), list.end(), area.begin());
  Check(uc_mem_write(uc_, kHobList, area.data(), area.size()), "write HOB list");
  hobList_ = list;
}

// Gives the pool and the stack fresh contents where the previous boot touched them.
void Board::Impl::ResetMemory() {
  session_.poolRam.Clear(kPoolBase, poolDirtyEnd_);
  session_.stackRam.Clear(stackDirtyBegin_, kStackTop);
}

Report Board::Impl::Boot(const image::TeImage& te, const Scenario& s) {
  PlaceImage(te, s.loadAddress);
  PlaceHobList(BuildHobList(s));
  ResetMemory();
  uc_.RestoreContext();

  session_.Reset(uc_, s);
  session_.imageBegin = imageMapBegin_;
  session_.imageEnd = imageMapEnd_;
  session_.imagePages = imagePages_.data();
  session_.foundationEnd = foundationMapEnd_;
  devices_.Reset(s);
  foundation_.Reset(s);

  uint32_t frame[3] = {Foundation::kReturnStub, s.fileHandle, kServicesCell};
  session_.Write(kEntryEsp, frame, sizeof frame);
  uint32_t esp = kEntryEsp;
  Check(uc_reg_write(uc_, UC_X86_REG_ESP, &esp), "set ESP");
  uint32_t entry = te.EntryAddress(s.loadAddress);
  Check(uc_reg_write(uc_, UC_X86_REG_EIP, &entry), "set EIP");
  session_.observer = observer_;
  budget_ = s.instructionBudget;
  if (observer_) {
    observer_->OnImage(te, s.loadAddress);
    observer_->OnBootStart(guest_);
    Check(uc_reg_read(uc_, UC_X86_REG_EIP, &entry), "read EIP");
  }
  uc_err err = uc_emu_start(uc_, entry, Foundation::kReturnStub, 0, 0);
  poolDirtyEnd_ = std::max(session_.pool.End(), session_.poolWriteEnd);
  stackDirtyBegin_ =
      static_cast<uint32_t>(PageDown(std::min(session_.lowestStackWrite, kEntryEsp)));
  if (session_.internalError) throw image::InternalError(*session_.internalError);
  Collect(te, s, err);
  if (observer_) observer_->OnBootEnd(session_.report);
  return std::move(session_.report);
}

void Board::Impl::Collect(const image::TeImage& te, const Scenario& s, uc_err err) {
  Report& r = session_.report;
  uint32_t eip, eax;
  Check(uc_reg_read(uc_, UC_X86_REG_EIP, &eip), "read EIP");
  Check(uc_reg_read(uc_, UC_X86_REG_EAX, &eax), "read EAX");
  if (!session_.stopped) {
    if (err != UC_ERR_OK)
      session_.Stop(std::string("CPU fault: ") + uc_strerror(err) + " at " + Hex(eip, 8));
    else if (eip == Foundation::kReturnStub)
      r.status = eax;
    else
      session_.Stop("the run ended at " + Hex(eip, 8) + " without returning");
  }

  uint8_t fp7[16] = {};
  Check(uc_reg_read(uc_, UC_X86_REG_FP7, fp7), "read MM7");
  std::memcpy(&r.mm7, fp7, 8);

  r.installed = foundation_.Installed();
  if (std::optional<uint32_t> descriptor = foundation_.InstalledDescriptor()) {
    GuestView guest{
        [this](uint32_t address, uint32_t length) -> std::optional<std::vector<uint8_t>> {
          std::vector<uint8_t> bytes(length);
          if (!session_.Read(address, bytes.data(), length)) return std::nullopt;
          return bytes;
        },
        [this](uint32_t address) { return session_.pool.BlockAt(address); }};
    ReadPolicyRecords(*descriptor, guest, r);
  }

  r.servicesPointer = kServicesCell;
  r.loadAddress = s.loadAddress;
  r.relocationDelta = static_cast<int32_t>(te.RelocationDelta(s.loadAddress));
  r.fileHandle = s.fileHandle;
  Metrics& m = r.metrics;
  m.instructions = session_.instructions;
  m.instructionsOutsidePoll = session_.instructions - session_.PollInstructions();
  m.stackPeak = kEntryEsp - std::min(session_.lowestStackWrite, kEntryEsp);
  m.imageSize = te.Size();
  m.virtualUs = devices_.TicksAdvanced() * 1'000'000 / 3'579'545;
}

Board::Board() : impl_(std::make_unique<Impl>()) {}
Board::~Board() = default;
Report Board::Boot(const image::TeImage& te, const Scenario& s) { return impl_->Boot(te, s); }
void Board::SetCoverageCounters(uint8_t* counters, size_t size) {
  impl_->SetCoverageCounters(counters, size);
}
void Board::SetObserver(BoardObserver* observer) { impl_->SetObserver(observer); }

}  // namespace emu
