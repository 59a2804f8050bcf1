// Where the board's devices answer besides its windows: the GPIO level ports, the extended
// CMOS bank, the TPM access register, the power-management registers; and how a
// configuration-window offset names its bus, device, function and register.
#pragma once

#include <cstdint>

namespace emu {

// GPIO level ports (32 GPIOs each, GPIO n at bit n % 32 of port n / 32) and the CMOS bank.
constexpr uint32_t kGpioPorts[3] = {0x50C, 0x538, 0x548};
constexpr uint32_t kCmosIndexPort = 0x72;
constexpr uint32_t kCmosDataPort = 0x73;

constexpr uint32_t kTpmAccessAddress = 0xFED40000;
constexpr uint8_t kNoTpm = 0xFF;

// A register of one function's 4 KiB configuration space, as its offset in the window.
struct ConfigRegister {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  uint16_t reg = 0;
};
constexpr uint32_t ConfigOffset(const ConfigRegister& r) {
  return uint32_t{r.bus} << 20 | uint32_t{r.device} << 15 | uint32_t{r.function} << 12 | r.reg;
}
constexpr ConfigRegister ConfigRegisterAt(uint32_t offset) {
  return {static_cast<uint8_t>(offset >> 20 & 0xFF), static_cast<uint8_t>(offset >> 15 & 0x1F),
          static_cast<uint8_t>(offset >> 12 & 7), static_cast<uint16_t>(offset & 0xFFF)};
}

// The LPC bridge's power-management registers, from which the ACPI timer's port is decoded.
// The module's platform code names them too; the board states them on its own, as the
// hardware it stands for does, so that a slip on either side shows in the tests.
constexpr ConfigRegister kLpcBridge = {0, 31, 0, 0};
constexpr uint16_t kPmBaseRegister = 0x40;     // 32-bit: the I/O base in bits 15:7
constexpr uint16_t kPmControlRegister = 0x44;  // 8-bit: decoding enabled by kPmDecodeEnable
constexpr uint32_t kPmDecodeEnable = 0x80;
constexpr uint32_t kPmBaseMask = 0xFF80;
constexpr uint32_t kPmTimerOffset = 8;  // the timer's port from the I/O base

}  // namespace emu
