// The board window: a 256-byte read window and a 256-byte write window, each byte one
// memory access of 8 bits.
#pragma once

#include "../platform/Mmio.h"

constexpr UINTN BOARD_WRITE_WINDOW = 0xFF708100u;
constexpr UINTN BOARD_READ_WINDOW = 0xFF708200u;

constexpr UINT8 BOARD_WINDOW_MODE_OVERRIDE = 0x45;  // read: 4 selects board mode 0
constexpr UINT8 BOARD_WINDOW_STRAP_ID = 0xC5;       // write: the strap id
constexpr UINT8 BOARD_WINDOW_BOARD_MODE = 0xC0;     // write: the chosen board mode

inline UINT8 BoardWindowRead8(UINT8 Offset) { return MmioRead8(BOARD_READ_WINDOW + Offset); }

inline void BoardWindowWrite8(UINT8 Offset, UINT8 Value) {
  MmioWrite8(BOARD_WRITE_WINDOW + Offset, Value);
}
