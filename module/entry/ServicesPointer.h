// The module-wide services pointer, kept in MMX register MM7: the module has no writable
// data, and MM7 is left alone by the foundation. Low half PeiServices, high half 0.
#pragma once

#include "../platform/BaseTypes.h"

inline void SetServicesPointer(UINT64 Value) {
  __asm__ __volatile__("movq %0, %%mm7" : : "m"(Value));
}

inline UINT64 GetServicesPointer() {
  UINT64 Value;
  __asm__ __volatile__("movq %%mm7, %0" : "=m"(Value));
  return Value;
}
