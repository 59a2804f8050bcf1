// The state of one boot shared by the board, the foundation and the devices: the report
// being built, violations, the pool's blocks and checked access to guest memory.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emu/board/MemoryMap.h"
#include "emu/board/Observer.h"
#include "emu/report/Report.h"
#include "emu/scenario/Scenario.h"
#include "image/Hex.h"

namespace emu {

using image::Hex;

// Outside the engine's callbacks: a failed engine call is a broken invariant of the board.
void Check(uc_err err, const char* what);

// Guest RAM held in host memory and mapped as a device: Unicorn re-checks every guest store
// to its own RAM for translated code to throw away, which costs more than a device call.
// The stack and the pool, the only memory the guest may write, live here.
class HostRam {
 public:
  HostRam(uint32_t base, uint32_t size) : base_(base), bytes_(size, kUninitialisedByte) {}
  uint32_t Base() const { return base_; }
  uint32_t End() const { return base_ + static_cast<uint32_t>(bytes_.size()); }
  bool Contains(uint64_t address, uint64_t length) const {
    return address >= base_ && address + length <= End();
  }
  // Offsets count from Base(); the caller keeps them inside.
  // The engine asks for 1, 2, 4 or 8 bytes.
  uint64_t Load(uint64_t offset, unsigned size) const {
    const uint8_t* at = bytes_.data() + offset;
    switch (size) {
      case 1:
        return *at;
      case 2:
        return Copy<uint16_t>(at);
      case 4:
        return Copy<uint32_t>(at);
      default:
        return Copy<uint64_t>(at);
    }
  }
  void Store(uint64_t offset, unsigned size, uint64_t value) {
    uint8_t* at = bytes_.data() + offset;
    switch (size) {
      case 1:
        *at = static_cast<uint8_t>(value);
        break;
      case 2:
        Put(at, static_cast<uint16_t>(value));
        break;
      case 4:
        Put(at, static_cast<uint32_t>(value));
        break;
      default:
        Put(at, value);
        break;
    }
  }
  uint8_t* At(uint32_t address) { return bytes_.data() + (address - base_); }
  const uint8_t* At(uint32_t address) const { return bytes_.data() + (address - base_); }
  // Fresh contents for [begin, end): not zero, as a real foundation's memory is not.
  void Clear(uint32_t begin, uint32_t end) {
    std::memset(At(begin), kUninitialisedByte, end - begin);
  }

 private:
  template <typename T>
  static T Copy(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  template <typename T>
  static void Put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
  }

  uint32_t base_;
  std::vector<uint8_t> bytes_;
};

// The pool: a bump allocator of aligned blocks that are never freed.
class Pool {
 public:
  static constexpr uint32_t kPoolAlignment = 8;
  struct Block {
    uint32_t start;
    uint32_t size;
  };

  void Reset() {
    blocks_.clear();
    next_ = kPoolBase;
  }
  // The new block's address, or nullopt when fewer than `size` bytes are left.
  std::optional<uint32_t> Allocate(uint32_t size);
  // True when [address, address + length) lies inside one block.
  bool Inside(uint32_t address, uint32_t length) const;
  // The size of the block starting at `address`, if one does.
  std::optional<uint32_t> BlockAt(uint32_t address) const;
  // Highest address any block reached.
  uint32_t End() const { return next_; }

 private:
  std::vector<Block> blocks_;
  uint32_t next_ = kPoolBase;
};

class Session {
 public:
  static constexpr size_t kMaxViolations = 100;
  // The most events a trace holds: above the longest boot of the module (a TPM that never
  // answers, waited for 750 times on a timer read every microsecond: about 900,000 timer
  // readings), and a bound on what a hostile image looping on an access costs (about 120 bytes
  // an event).
  static constexpr size_t kMaxTraceEvents = 1'000'000;
  // The most of them that are not a timer reading right after another: each is a line of the
  // report (a run of readings is one), which costs about 1.3 KB as JSON. The module's boots
  // have a few thousand at most.
  static constexpr size_t kMaxSeparateEvents = 100'000;

  uc_engine* uc = nullptr;
  const Scenario* scenario = nullptr;
  Report report;
  Pool pool;
  HostRam poolRam{kPoolBase, kPoolSize};
  HostRam stackRam{kStackBase, kStackTop - kStackBase};
  uint64_t instructions = 0;
  bool stopped = false;
  uint64_t imageBegin = 0;  // the mapped image pages
  uint64_t imageEnd = 0;
  const uint8_t* imagePages = nullptr;  // their contents (the guest cannot change them)
  uint64_t foundationEnd = 0;
  uint32_t lowestStackWrite = kEntryEsp;
  uint32_t poolWriteEnd = kPoolBase;  // end of the highest guest write to the pool
  uint32_t pc = 0;                    // the image instruction executing, or that entered a service
  BoardObserver* observer = nullptr;

  void Reset(uc_engine* engine, const Scenario& s);

  // A violation that the run goes on after.
  void Mark(const std::string& message);
  // A violation that ends the run.
  void Stop(const std::string& message,
            BoardObserver::Fault fault = BoardObserver::Fault::Access);
  // A broken invariant of the board itself (inside an engine callback, which must not
  // throw): ends the run, and Machine::Boot throws InternalError with the message.
  void Fail(const std::string& message);
  std::optional<std::string> internalError;
  // Ends the run where it is, without a violation (the entry point returned).
  void Finish();
  // A 32-bit register, inside a callback (a failed engine call fails the boot).
  uint32_t Register(int id);
  void SetRegister(int id, uint32_t value);

  // Appends an outside effect. `timerRead` marks readings of the ACPI timer, so that the
  // instructions of a polling loop (back-to-back readings) can be told apart. The event past
  // kMaxTraceEvents, or past kMaxSeparateEvents, ends the run with a violation instead.
  void Trace(Event event, bool timerRead = false);
  uint64_t PollInstructions() const { return pollInstructions_; }

  // Memory the guest may read (RAM-like regions; never the device windows).
  bool Readable(uint32_t address, uint32_t length) const;
  // Memory a service may write for the guest: the stack or inside one pool block.
  bool ServiceWritable(uint32_t address, uint32_t length) const;

  bool Read(uint32_t address, void* out, uint32_t length) const;
  std::optional<uint32_t> ReadU32(uint32_t address) const;
  std::optional<Guid> ReadGuid(uint32_t address) const;
  // Writes the stack or the pool (where ServiceWritable allows) for the guest.
  void Write(uint32_t address, const void* data, uint32_t length);

 private:
  void AddViolation(const std::string& message);

  // True when the trace has room for one more event (see kMaxTraceEvents); else ends the run.
  bool TraceHasRoom(bool timerRead);

  size_t droppedViolations_ = 0;
  size_t separateEvents_ = 0;
  bool lastEventWasTimerRead_ = false;
  uint64_t instructionsAtLastEvent_ = 0;
  uint64_t pollInstructions_ = 0;
};

}  // namespace emu
