// The board's devices: the PCI configuration window, the board windows, the GPIO level
// ports, the extended CMOS bank, the ACPI power-management timer, the TPM access register
// and CPUID leaf 1. Every access is traced; an access the board has no device for is a
// violation.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "emu/board/MemoryMap.h"
#include "emu/board/Session.h"
#include "emu/platform/DeviceMap.h"

namespace emu {

class Devices {
 public:
  explicit Devices(Session& session) : session_(session) {}

  void Reset(const Scenario& s);

  // Offsets are relative to the start of each mapped window.
  uint64_t ConfigRead(uint64_t offset, unsigned size);
  void ConfigWrite(uint64_t offset, unsigned size, uint64_t value);
  uint64_t BoardRead(uint64_t offset, unsigned size);
  void BoardWrite(uint64_t offset, unsigned size, uint64_t value);
  // The byte a debugger sees at a device window's address, without an access taking place:
  // config space and the board read window show their content, the board write window the
  // last byte written there (nullopt before the first write, as elsewhere).
  std::optional<uint8_t> Peek(uint32_t address) const;

  uint32_t PortIn(uint32_t port, int size);
  void PortOut(uint32_t port, int size, uint32_t value);
  void Cpuid();

  // The CPU I/O PPI's reads: the ACPI timer's port, the TPM access register.
  // `self` is the This the caller passed, kept in the trace.
  uint32_t CpuIoIoRead32(uint32_t self, uint64_t port);
  uint8_t CpuIoMemRead8(uint32_t self, uint64_t address);

  // Ticks the timer advanced over all readings so far.
  uint64_t TicksAdvanced() const { return ticksAdvanced_; }

 private:
  uint64_t ConfigBytes(uint32_t offset, unsigned size) const;
  std::optional<uint32_t> TimerPort() const;

  Session& session_;
  std::unordered_map<uint32_t, uint8_t> config_;  // window offset -> byte; unlisted read 0
  std::array<uint8_t, kBoardWindowSize> boardRead_{};
  std::array<std::optional<uint8_t>, kBoardWindowSize> boardWritten_{};
  std::array<uint8_t, 256> cmos_{};
  uint8_t cmosIndex_ = 0;
  std::array<uint32_t, std::size(kGpioPorts)> gpioLevels_{};
  uint32_t timer_ = 0;
  uint64_t ticksAdvanced_ = 0;
  uint64_t timerReads_ = 0;  // of a present timer, which pick the ticks of the pattern
  size_t tpmReads_ = 0;
};

}  // namespace emu
