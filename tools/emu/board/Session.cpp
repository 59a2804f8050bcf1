// One boot's shared state at work: the pool's blocks, violations and their cap, the trace and
// its polling count, and guest memory read and written with the board's checks.
#include "emu/board/Session.h"

#include <algorithm>

#include "image/Address.h"
#include "image/Error.h"

namespace emu {
namespace {

// Keeps one boot's state: pool blocks, violations, the trace and checked access to guest memory.
// Session::Reset must run first, as it sets the engine that stopping, register access and some
// reads use. Violations go through Mark, which lets the run continue, or Stop, which ends it;
// failures of the board itself go through Fail. This range test takes a half-open [begin, end) and
// adds in 64 bits, so 0xFFFFFFFF plus 2 does not wrap to a low address.
bool Within(uint64_t address, uint64_t length, uint64_t begin, uint64_t end) {
  return address >= begin && address + length <= end;
}

}  // namespace

// Blocks are handed out upwards and none is given back here, so blocks_ stays ordered by start,
// which the binary searches below rely on. A refused request changes nothing, and a smaller one
// may still succeed.
std::optional<uint32_t> Pool::Allocate(uint32_t size) {
  uint32_t start = static_cast<uint32_t>(image::AlignUp(next_, kPoolAlignment));
  // The sum is taken in 64 bits; in 32 bits a huge size would wrap and pass.
  if (uint64_t{start} + size > kPoolBase + kPoolSize) return std::nullopt;
  blocks_.push_back({start, size});
  next_ = start + size;
  return start;
}

bool Pool::Inside(uint32_t address, uint32_t length) const {
  // Most guest writes fill the newest block, the highest.
  if (!blocks_.empty() && address >= blocks_.back().start) {
    const Block& newest = blocks_.back();
    return Within(address, length, newest.start, newest.start + newest.size);
  }
  auto after = std::upper_bound(blocks_.begin(), blocks_.end(), address,
                                [](uint32_t a, const Block& b) { return a < b.start; });
  if (after == blocks_.begin()) return false;
  const Block& block = *(after - 1);
  return Within(address, length, block.start, block.start + block.size);
}

// Only a block's exact start matches; an address further inside it gives nullopt.
std::optional<uint32_t> Pool::BlockAt(uint32_t address) const {
  auto it = std::lower_bound(blocks_.begin(), blocks_.end(), address,
                             [](const Block& b, uint32_t a) { return b.start < a; });
  if (it == blocks_.end() || it->start != address) return std::nullopt;
  return it->size;
}

// Leaves the observer, the image's bounds and the contents of stackRam and poolRam as they are.
void Session::Reset(uc_engine* engine, const Scenario& s) {
  uc = engine;
  scenario = &s;
  report = Report{};
  pool.Reset();
  instructions = 0;
  stopped = false;
  lowestStackWrite = kEntryEsp;
  poolWriteEnd = kPoolBase;
  pc = 0;
  internalError.reset();
  droppedViolations_ = 0;
  separateEvents_ = 0;
  lastEventWasTimerRead_ = false;
  instructionsAtLastEvent_ = 0;
  pollInstructions_ = 0;
}

void Session::AddViolation(const std::string& message) {
  if (report.violations.size() < kMaxViolations) {
    report.violations.push_back(message);
    report.violationPcs.push_back(pc);
    return;
  }
  // Past the cap, one extra entry holds the count and is rewritten in place, so the list never
  // exceeds kMaxViolations + 1. Its pc is 0, which keeps both vectors the same length.
  ++droppedViolations_;
  std::string summary = std::to_string(droppedViolations_) + " further violations not listed";
  if (droppedViolations_ == 1) {
    report.violations.push_back(summary);
    report.violationPcs.push_back(0);
  } else {
    report.violations.back() = summary;
  }
}

void Session::Mark(const std::string& message) {
  AddViolation(message);
  if (observer) observer->OnViolation(message, false, BoardObserver::Fault::Access);
}

void Session::Stop(const std::string& message, BoardObserver::Fault fault) {
  if (stopped) return;
  AddViolation(message);
  stopped = true;
  if (observer) observer->OnViolation(message, true, fault);
  Finish();
}

void Session::Finish() {
  // The engine invalidates the code translated around each exit still set when a run ends;
  // cleared here, the code stays translated for the next boot, which sets them again. Nothing
  // is translated after the stop, so no instruction is translated without its exit.
  uc_ctl_set_exits(uc, nullptr, 0);  // its only failure, exits not enabled, cannot happen
  uc_emu_stop(uc);  // its only failure, an engine not running, leaves nothing to stop
}

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK)
    throw image::InternalError(std::string("emulator: ") + what + ": " + uc_strerror(err));
}

void Session::Fail(const std::string& message) {
  if (!internalError) internalError = message;
  stopped = true;
  Finish();
}

uint32_t Session::Register(int id) {
  uint32_t value = 0;
  if (uc_err err = uc_reg_read(uc, id, &value); err != UC_ERR_OK)
    Fail(std::string("emulator: read a register: ") + uc_strerror(err));
  return value;
}

void Session::SetRegister(int id, uint32_t value) {
  if (uc_err err = uc_reg_write(uc, id, &value); err != UC_ERR_OK)
    Fail(std::string("emulator: write a register: ") + uc_strerror(err));
}

// Every event counts towards kMaxTraceEvents, but a run of back-to-back timer readings counts once
// towards kMaxSeparateEvents: three in a row take three trace entries and one separate event.
bool Session::TraceHasRoom(bool timerRead) {
  if (report.trace.size() == kMaxTraceEvents) {
    Stop("the trace reached " + std::to_string(kMaxTraceEvents) +
         " events; the run ends here (a loop over an access?)");
    return false;
  }
  if (timerRead && lastEventWasTimerRead_) return true;
  if (separateEvents_ == kMaxSeparateEvents) {
    Stop("the trace reached " + std::to_string(kMaxSeparateEvents) +
         " events besides back-to-back timer readings; the run ends here (a loop over an access?)");
    return false;
  }
  ++separateEvents_;
  return true;
}

void Session::Trace(Event event, bool timerRead) {
  if (!TraceHasRoom(timerRead)) return;
  // Adds the instructions spent between neighbouring timer readings: readings at 100, 104 and 108
  // add 4 + 4 = 8. It must come before the two fields below are overwritten.
  if (timerRead && lastEventWasTimerRead_)
    pollInstructions_ += instructions - instructionsAtLastEvent_;
  lastEventWasTimerRead_ = timerRead;
  instructionsAtLastEvent_ = instructions;
  event.pc = pc;
  report.trace.push_back(std::move(event));
  if (observer) observer->OnEvent(report.trace.size() - 1, report.trace.back(), pc);
}

// The range must lie within one region. The whole pool is readable, whereas ServiceWritable wants
// a single block.
bool Session::Readable(uint32_t address, uint32_t length) const {
  return Within(address, length, imageBegin, imageEnd) ||
         Within(address, length, kTrapBase, kTrapBase + kTrapSize) ||
         Within(address, length, kFoundationBase, foundationEnd) ||
         Within(address, length, kPoolBase, kPoolBase + kPoolSize) ||
         Within(address, length, kStackBase, kStackTop);
}

bool Session::ServiceWritable(uint32_t address, uint32_t length) const {
  return Within(address, length, kStackBase, kStackTop) || pool.Inside(address, length);
}

bool Session::Read(uint32_t address, void* out, uint32_t length) const {
  if (stackRam.Contains(address, length)) {
    std::copy_n(stackRam.At(address), length, static_cast<uint8_t*>(out));
    return true;
  }
  if (poolRam.Contains(address, length)) {
    std::copy_n(poolRam.At(address), length, static_cast<uint8_t*>(out));
    return true;
  }
  if (Within(address, length, imageBegin, imageEnd)) {
    std::copy_n(imagePages + (address - imageBegin), length, static_cast<uint8_t*>(out));
    return true;
  }
  // What remains is the trap page and the foundation, read through the engine; Readable keeps
  // device windows out.
  return Readable(address, length) && uc_mem_read(uc, address, out, length) == UC_ERR_OK;
}

std::optional<uint32_t> Session::ReadU32(uint32_t address) const {
  uint32_t value;
  if (!Read(address, &value, 4)) return std::nullopt;
  return value;
}

std::optional<Guid> Session::ReadGuid(uint32_t address) const {
  Guid guid;
  if (!Read(address, &guid, sizeof guid)) return std::nullopt;
  return guid;
}

// Callers must check the target first, with ServiceWritable for instance: a write outside both
// regions is a failure of the board, not a guest violation. Pool blocks are not checked here.
void Session::Write(uint32_t address, const void* data, uint32_t length) {
  if (stackRam.Contains(address, length))
    std::copy_n(static_cast<const uint8_t*>(data), length, stackRam.At(address));
  else if (poolRam.Contains(address, length))
    std::copy_n(static_cast<const uint8_t*>(data), length, poolRam.At(address));
  else
    Fail("a service wrote " + std::to_string(length) + " bytes at " + Hex(address, 8) +
         ", outside the stack and the pool");
}

}  // namespace emu
