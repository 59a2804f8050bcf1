// The devices' accesses: each checked against what the device answers, traced, and
// answered from the scenario.
#include "Devices.h"

#include "emu/board/MemoryMap.h"
#include "emu/platform/DeviceMap.h"

namespace emu {
namespace {

// Answers the guest's memory, port, CPUID and CPU I/O accesses from state that Reset loads out of
// a scenario, so Reset has to run before a boot's first access. The accesses share that state: a
// guest write to config space can move or switch off the ACPI timer, because TimerPort looks its
// port up in the config bytes at each read. An access that is the wrong width or hits no device is
// marked in the session, still gets an answer and is still traced. Peek looks at the same state
// without marking or tracing.
constexpr uint32_t LpcRegister(uint16_t reg) {
  return ConfigOffset({kLpcBridge.bus, kLpcBridge.device, kLpcBridge.function, reg});
}

// Whether `offset` into the board page lies in the window that starts at `window`.
bool InWindow(uint64_t offset, uint32_t window) {
  // The end is exclusive, and only the first byte of the access is tested. Callers therefore
  // accept single bytes only before they index a window's array.
  return offset >= window && offset < window + kBoardWindowSize;
}

// Four bytes need their own case because shifting a 32-bit value by 32 is undefined. AllOnes(1)
// gives 0xFF and AllOnes(2) gives 0xFFFF.
uint32_t AllOnes(int bytes) { return bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1; }

// Takes the size in bytes but stores it in bits, so a 4-byte access is traced with width 32.
Event Access(EventKind kind, uint64_t address, unsigned bytes, uint64_t value) {
  Event e;
  e.kind = kind;
  e.address = address;
  e.width = static_cast<uint8_t>(bytes * 8);
  e.value = value;
  return e;
}

}  // namespace

// Replaces everything the previous boot left behind, including what the guest wrote and the read
// counters, so that equal scenarios start from equal state.
void Devices::Reset(const Scenario& s) {
  config_.clear();
  for (const PciSetting& p : s.pci) {
    const uint32_t base = ConfigOffset({p.bus, p.device, p.function, p.reg});
    // Splits the setting into bytes, lowest first: a 16-bit value 0x1234 puts 0x34 at base and
    // 0x12 at base + 1. Where settings overlap, the later one wins.
    for (unsigned i = 0; i < p.width / 8u; ++i)
      config_[base + i] = static_cast<uint8_t>(p.value >> (8 * i));
  }
  boardRead_.fill(0);
  // The array index is not checked here, so an offset must be below kBoardWindowSize.
  for (const ByteSetting& b : s.boardWindow) boardRead_[b.offset] = b.value;
  // Empty rather than 0, so that Peek can tell a byte never written from a written zero.
  boardWritten_.fill(std::nullopt);
  cmos_.fill(0);
  for (const ByteSetting& b : s.cmos) cmos_[b.offset] = b.value;
  cmosIndex_ = 0;
  gpioLevels_.fill(0);
  // Each bank holds 32 levels: GPIO 37 sets bit 5 of bank 1.
  for (uint8_t gpio : s.gpioHigh) gpioLevels_[gpio / 32] |= 1u << (gpio % 32);
  timer_ = s.acpiTimer.start;
  ticksAdvanced_ = 0;
  timerReads_ = 0;
  tpmReads_ = 0;
}

// Assembles up to 8 bytes, lowest address first, and leaves unlisted bytes 0. It does not trace,
// which lets Peek and TimerPort use it without showing up as guest accesses.
uint64_t Devices::ConfigBytes(uint32_t offset, unsigned size) const {
  uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) {
    auto it = config_.find(offset + i);
    if (it != config_.end()) value |= uint64_t{it->second} << (8 * i);
  }
  return value;
}

uint64_t Devices::ConfigRead(uint64_t offset, unsigned size) {
  uint64_t value = ConfigBytes(static_cast<uint32_t>(offset), size);
  session_.Trace(Access(EventKind::MmioRead, kConfigBase + offset, size, value));
  return value;
}

// Any register accepts any value, and later reads return it, TimerPort's included.
void Devices::ConfigWrite(uint64_t offset, unsigned size, uint64_t value) {
  for (unsigned i = 0; i < size; ++i)
    config_[static_cast<uint32_t>(offset) + i] = static_cast<uint8_t>(value >> (8 * i));
  session_.Trace(Access(EventKind::MmioWrite, kConfigBase + offset, size, value));
}

uint64_t Devices::BoardRead(uint64_t offset, unsigned size) {
  uint64_t address = kBoardPage + offset;
  uint64_t value = 0;
  if (InWindow(offset, kBoardReadWindow)) {
    // A wider read is marked and yields 0 instead of joining neighbouring bytes.
    if (size == 1)
      value = boardRead_[offset - kBoardReadWindow];
    else
      session_.Mark("board window read " + std::to_string(size * 8) + " bits wide at " +
                    Hex(address, 8) + " (only 8-bit accesses)");
  } else if (InWindow(offset, kBoardWriteWindow)) {
    session_.Mark("read of the board write window at " + Hex(address, 8));
  } else {
    session_.Mark("read outside the board windows at " + Hex(address, 8));
  }
  session_.Trace(Access(EventKind::MmioRead, address, size, value));
  return value;
}

std::optional<uint8_t> Devices::Peek(uint32_t address) const {
  // Comparing the distance from the base avoids computing the window's end address.
  if (address >= kConfigBase && address - kConfigBase < kConfigSize)
    return static_cast<uint8_t>(ConfigBytes(address - kConfigBase, 1));
  // Below the board page this subtraction wraps around; the next line returns before the result is
  // used.
  uint32_t offset = address - kBoardPage;
  if (address < kBoardPage) return std::nullopt;
  if (InWindow(offset, kBoardReadWindow)) return boardRead_[offset - kBoardReadWindow];
  if (InWindow(offset, kBoardWriteWindow)) return boardWritten_[offset - kBoardWriteWindow];
  return std::nullopt;
}

void Devices::BoardWrite(uint64_t offset, unsigned size, uint64_t value) {
  uint64_t address = kBoardPage + offset;
  if (InWindow(offset, kBoardWriteWindow)) {
    if (size == 1) {
      // The report keeps each write in order, repeats included, while boardWritten_ keeps just the
      // latest byte per offset.
      session_.report.boardWindowWrites.push_back(
          {static_cast<uint8_t>(offset - kBoardWriteWindow), static_cast<uint8_t>(value)});
      boardWritten_[offset - kBoardWriteWindow] = static_cast<uint8_t>(value);
    } else
      session_.Mark("board window write " + std::to_string(size * 8) + " bits wide at " +
                    Hex(address, 8) + " (only 8-bit accesses)");
  } else if (InWindow(offset, kBoardReadWindow)) {
    session_.Mark("write to the board read window at " + Hex(address, 8));
  } else {
    session_.Mark("write outside the board windows at " + Hex(address, 8));
  }
  session_.Trace(Access(EventKind::MmioWrite, address, size, value));
}

uint32_t Devices::PortIn(uint32_t port, int size) {
  std::optional<uint32_t> value;
  // A port's position in kGpioPorts is also its bank's index in gpioLevels_, so the two must stay
  // in the same order.
  for (size_t bank = 0; bank < std::size(kGpioPorts); ++bank)
    if (port == kGpioPorts[bank] && size == 4) value = gpioLevels_[bank];
  if (port == kCmosDataPort && size == 1) value = cmos_[cmosIndex_];
  // Still empty when the port is unknown or the width is wrong; the guest then gets all ones in
  // that width.
  if (!value) {
    session_.Mark("IN from port " + Hex(port, 4) + " " + std::to_string(size * 8) +
                  " bits wide: no such device");
    value = AllOnes(size);
  }
  session_.Trace(Access(EventKind::IoRead, port, static_cast<unsigned>(size), *value));
  return *value;
}

void Devices::PortOut(uint32_t port, int size, uint32_t value) {
  // CMOS access takes two steps: the index port selects a byte, the data port reads or writes it.
  // The index stays put afterwards, and being 8 bits wide it cannot leave the 256-byte array.
  if (port == kCmosIndexPort && size == 1)
    cmosIndex_ = static_cast<uint8_t>(value);
  else if (port == kCmosDataPort && size == 1)
    cmos_[cmosIndex_] = static_cast<uint8_t>(value);
  else
    session_.Mark("OUT to port " + Hex(port, 4) + " " + std::to_string(size * 8) +
                  " bits wide: no such device");
  session_.Trace(Access(EventKind::IoWrite, port, static_cast<unsigned>(size), value));
}

void Devices::Cpuid() {
  // EAX carries the leaf in and a result out, so it has to be read before the registers are set.
  uint32_t leaf = session_.Register(UC_X86_REG_EAX);
  CpuidLeaf1 regs = leaf == 1 ? session_.scenario->cpuid : CpuidLeaf1{};
  session_.SetRegister(UC_X86_REG_EAX, regs.eax);
  session_.SetRegister(UC_X86_REG_EBX, regs.ebx);
  session_.SetRegister(UC_X86_REG_ECX, regs.ecx);
  session_.SetRegister(UC_X86_REG_EDX, regs.edx);
  Event e;
  e.kind = EventKind::Cpuid;
  e.address = leaf;
  session_.Trace(std::move(e));
}

// Worked out afresh for each read, so the port follows the guest's own setup of the LPC bridge;
// there is none while the decode bit is clear.
std::optional<uint32_t> Devices::TimerPort() const {
  if ((ConfigBytes(LpcRegister(kPmControlRegister), 1) & kPmDecodeEnable) == 0) return std::nullopt;
  return (ConfigBytes(LpcRegister(kPmBaseRegister), 4) & kPmBaseMask) + kPmTimerOffset;
}

uint32_t Devices::CpuIoIoRead32(uint32_t self, uint64_t port) {
  std::optional<uint32_t> timerPort = TimerPort();
  bool timerRead = timerPort && port == *timerPort;
  // Stays all ones for any other port, and for the timer's port when the scenario has no timer.
  uint32_t value = 0xFFFFFFFF;
  if (timerRead) {
    ++session_.report.metrics.timerReads;
    if (session_.scenario->acpiTimer.present) {
      // The reading is taken before the timer advances, so the first read returns the scenario's
      // start value.
      value = timer_;
      const AcpiTimer& timer = session_.scenario->acpiTimer;
      // The pattern repeats: with {3, 5} successive reads advance the timer by 3, 5, 3 and so on.
      uint32_t ticks = timer.ticksPattern.empty()
                           ? timer.ticksPerRead
                           : timer.ticksPattern[timerReads_ % timer.ticksPattern.size()];
      ++timerReads_;
      // The counter wraps at its mask, while ticksAdvanced_ adds the full ticks and so keeps the
      // elapsed total across wraps.
      timer_ = (timer_ + ticks) & kAcpiTimerMask;
      ticksAdvanced_ += ticks;
    }
  }
  Event e;
  e.kind = EventKind::CpuIoIoRead32;
  e.pointerArgument = self;
  e.address = port;
  e.value = value;
  session_.Trace(std::move(e), timerRead);
  return value;
}

uint8_t Devices::CpuIoMemRead8(uint32_t self, uint64_t address) {
  uint8_t value = kNoTpm;
  const auto& tpm = session_.scenario->tpmAccess;
  // The empty-list test also protects the size() - 1 below from wrapping. The last entry repeats
  // once the list is used up: three entries are read as 0, 1, 2, 2.
  if (address == kTpmAccessAddress && tpm && !tpm->empty())
    value = (*tpm)[std::min(tpmReads_++, tpm->size() - 1)];
  Event e;
  e.kind = EventKind::CpuIoMemRead8;
  e.pointerArgument = self;
  e.address = address;
  e.value = value;
  session_.Trace(std::move(e));
  return value;
}

}  // namespace emu
