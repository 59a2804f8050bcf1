// Text on the virtual machine's debug console for a guest PEIM: every byte written to the port
// lands in the console's log, and QEMU's access trace shows each write.
#pragma once

#include "../../module/platform/PortIo.h"
#include "DebugConsolePort.h"

constexpr UINT16 DEBUG_CONSOLE_PORT = DEBUG_CONSOLE_PORT_NUMBER;

inline void WriteText(const char* Text) {
  for (; *Text != '\0'; Text++) {
    PortWrite8(DEBUG_CONSOLE_PORT, (UINT8)*Text);
  }
}

// Writes Value as Digits lowercase hex digits, most significant first.
inline void WriteHex(UINT32 Value, UINT8 Digits) {
  for (UINT8 Shift = (UINT8)(Digits * 4); Shift != 0;) {
    Shift = (UINT8)(Shift - 4);
    PortWrite8(DEBUG_CONSOLE_PORT, (UINT8) "0123456789abcdef"[(Value >> Shift) & 0xF]);
  }
}

// Writes Size bytes at Bytes as lowercase hex without spaces.
inline void WriteBytes(const volatile UINT8* Bytes, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    WriteHex(Bytes[Index], 2);
  }
}
