// Memory-mapped register access: each call is exactly one load or store of the stated
// width, issued in program order; the compiler can neither merge, split nor drop it.
#pragma once

#include "BaseTypes.h"

inline UINT8 MmioRead8(UINTN Address) {
  UINT8 Value;
  __asm__ __volatile__("movb (%1), %0" : "=q"(Value) : "r"(Address) : "memory");
  return Value;
}

inline UINT16 MmioRead16(UINTN Address) {
  UINT16 Value;
  __asm__ __volatile__("movw (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

inline UINT32 MmioRead32(UINTN Address) {
  UINT32 Value;
  __asm__ __volatile__("movl (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

inline void MmioWrite8(UINTN Address, UINT8 Value) {
  __asm__ __volatile__("movb %0, (%1)" : : "q"(Value), "r"(Address) : "memory");
}

inline void MmioWrite32(UINTN Address, UINT32 Value) {
  __asm__ __volatile__("movl %0, (%1)" : : "r"(Value), "r"(Address) : "memory");
}
