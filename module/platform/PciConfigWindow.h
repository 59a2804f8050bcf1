// The memory-mapped PCI configuration space (enhanced configuration access). The register
// of bus B, device D, function F, offset R lies at the base + B<<20 + D<<15 + F<<12 + R.
#pragma once

#include "Mmio.h"
#include "PciFunctions.h"

// The function number packs its parts as B<<8 + D<<3 + F, so the shift by 12 gives each function 4
// KB of registers. For 1:2:3 it is 0x113, which becomes 0x113000; the base and register 0x10 make
// that 0xE0113010. Register must stay below 0x1000, or the address runs into the next function.
constexpr UINTN PciConfigAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return PCI_CONFIG_WINDOW_BASE + ((UINTN)PciFunctionNumber(Bus, Device, Function) << 12) +
         Register;
}

inline UINT8 PciConfigRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return MmioRead8(PciConfigAddress(Bus, Device, Function, Register));
}

inline UINT16 PciConfigRead16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return MmioRead16(PciConfigAddress(Bus, Device, Function, Register));
}

inline UINT32 PciConfigRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return MmioRead32(PciConfigAddress(Bus, Device, Function, Register));
}

inline void PciConfigWrite8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Value) {
  MmioWrite8(PciConfigAddress(Bus, Device, Function, Register), Value);
}

inline void PciConfigWrite32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register,
                             UINT32 Value) {
  MmioWrite32(PciConfigAddress(Bus, Device, Function, Register), Value);
}

// Device 31 contributes 31<<15 = 0xF8000, to which the base and 0xA2 are added.
static_assert(PciConfigAddress(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, SMX_STATUS_REGISTER) ==
                  0xE00F80A2u,
              "config address of 0:31:0 0xA2");
// Bus, device and function are nonzero and distinct here, so a swapped or misplaced field stops
// the build.
static_assert(PciConfigAddress(1, 2, 3, 0x10) == 0xE0113010u, "config address of 1:2:3 0x10");
