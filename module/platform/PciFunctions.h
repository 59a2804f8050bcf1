// The PCI functions and configuration registers the module reaches, and how a bus, device and
// function pack into one number. Pure declarations: the test PEIMs and the host tests take
// them from here.
#pragma once

#include "BaseTypes.h"

// Where the memory-mapped configuration space starts (PciConfigWindow.h reaches it).
constexpr UINT32 PCI_CONFIG_WINDOW_BASE = 0xE0000000u;

// Bus B, device D, function F as B<<8 | D<<3 | F: the memory-mapped window carries it from
// bit 12 of the address, the legacy index port 0xCF8 from bit 8.
constexpr UINT32 PciFunctionNumber(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return ((UINT32)Bus << 8) | ((UINT32)Device << 3) | Function;
}

// The host bridge: the memory-frequency capability (32 bits).
constexpr UINT8 HOST_BRIDGE_BUS = 0;
constexpr UINT8 HOST_BRIDGE_DEVICE = 0;
constexpr UINT8 HOST_BRIDGE_FUNCTION = 0;
constexpr UINT16 CAPABILITY_REGISTER = 0xE4;

// The LPC bridge: the power-management I/O base (32 bits) and its decode enable (8 bits),
// and the SMX status register (16 bits).
constexpr UINT8 LPC_BUS = 0;
constexpr UINT8 LPC_DEVICE = 31;
constexpr UINT8 LPC_FUNCTION = 0;
constexpr UINT16 PM_BASE_REGISTER = 0x40;
constexpr UINT16 PM_DECODE_REGISTER = 0x44;
constexpr UINT16 SMX_STATUS_REGISTER = 0xA2;

static_assert(PciFunctionNumber(LPC_BUS, LPC_DEVICE, LPC_FUNCTION) == 0xF8, "0:31:0");
