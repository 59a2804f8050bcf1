// The machine's implementation, shared by the files of its parts: the boot's lifecycle
// (Machine.cpp), the code hook and instruction checks (CodeHooks.cpp), the memory hooks
// (MemoryHooks.cpp) and the device accesses handed to the platform (DeviceHooks.cpp).
#pragma once

#include <unicorn/unicorn.h>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Engine.h"
#include "GuestAccess.h"
#include "Instructions.h"
#include "PlacedImage.h"
#include "emu/board/Machine.h"
#include "emu/board/MemoryMap.h"

namespace emu {

// Runs the work of an engine callback. An exception must never unwind through the engine's C
// frames: one (memory exhausted, an observer's own fault) fails the boot instead, and
// Machine::Boot throws it as an InternalError; the callback then returns a zero value.
template <typename Work>
auto Guarded(Session& session, Work&& work) noexcept -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    session.Fail(std::string("emulator: inside the engine: ") + e.what());
  } catch (...) {
    session.Fail("emulator: inside the engine: an unknown exception");
  }
  if constexpr (!std::is_void_v<decltype(work())>) return decltype(work()){};
}

class Machine::Impl {
 public:
  Impl(Session& session, Platform& platform);
  ~Impl();
  Report Boot(const image::TeImage& te, const Scenario& s);
  // Either a null pointer or a size of 0 clears both fields: a valid pointer with size 0 stores
  // null and 0, and so does null with size 64. Watched can therefore test the pointer alone, and a
  // set pointer has a nonzero size to take an offset modulo.
  void SetCoverageCounters(uint8_t* counters, size_t size) {
    coverage_ = size ? counters : nullptr;
    coverageSize_ = counters ? size : 0;
  }
  void SetObserver(BoardObserver* observer);

 private:
  // Coverage or an observer wants every instruction.
  bool Watched() const { return coverage_ || observerWantsInstructions_; }
  // Hooks what the observer wants: every instruction, every memory access.
  void HookObserver();
  static void OnCode(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  [[gnu::noinline]] void OnOtherCode(uint64_t address);
  // A plain image instruction within the budget while coverage or an observer watches.
  [[gnu::noinline]] void OnWatchedInstruction(uint64_t address, uint64_t offset);
  void CountCoverage(uint64_t offset);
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
  void StopOnInvalidAccess(uc_mem_type type, uint64_t address, int size);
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
  bool observerWantsInstructions_ = false;
  bool memoryHooked_ = false;
  uint64_t budget_ = 0;  // the boot's instruction budget
  // What the code hook's fast path counts up to: the budget, or nothing while watched.
  uint64_t fastBudget_ = 0;
  uc_hook observerHook_ = 0;
  // Built from session_ and platform_, so it must stay declared below them: members are
  // initialised in declaration order.
  GuestAccess guest_{session_, platform_};

  uint64_t foundationMapEnd_ = 0;
  std::optional<std::vector<uint8_t>> hobList_;
  // Starts at the pool's very end, 0xFEE00000 + 0x20000 = 0xFEE20000, so that a range from
  // kPoolBase up to it spans the whole pool.
  uint32_t poolDirtyEnd_ = kPoolBase + kPoolSize;
  // Starts at the lowest stack address for the same reason: from here to kStackTop is the whole
  // stack.
  uint32_t stackDirtyBegin_ = kStackBase;
};

}  // namespace emu
