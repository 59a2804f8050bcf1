// Byte fill and copy. The module calls the compiler's built-ins, which turn small fixed
// sizes into plain moves; what they leave as calls lands in memset and memcpy, defined
// here because a freestanding image has no library to provide them.
#pragma once

#include "BaseTypes.h"

extern "C" void* memset(void* Buffer, int Value, __SIZE_TYPE__ Length);
extern "C" void* memcpy(void* Destination, const void* Source, __SIZE_TYPE__ Length);

inline void SetMem(void* Buffer, UINTN Length, UINT8 Value) {
  __builtin_memset(Buffer, Value, Length);
}

// Clears Length bytes a doublword at a time, then the last 0 to 3 bytes, and not one byte
// beyond.
inline void ZeroMem(void* Buffer, UINTN Length) {
  UINTN Count = Length / sizeof(UINT32);
  __asm__ __volatile__("rep stosl" : "+D"(Buffer), "+c"(Count) : "a"(0) : "memory");
  Count = Length % sizeof(UINT32);
  __asm__ __volatile__("rep stosb" : "+D"(Buffer), "+c"(Count) : "a"(0) : "memory");
}

inline void CopyMem(void* Destination, const void* Source, UINTN Length) {
  __builtin_memcpy(Destination, Source, Length);
}
