// Filling, clearing and unaligned access of memory. A freestanding image has no library, so
// the memset and memcpy that the compiler may call on its own are defined here.
#pragma once

#include "BaseTypes.h"

extern "C" void* memset(void* Buffer, int Value, __SIZE_TYPE__ Length);
extern "C" void* memcpy(void* Destination, const void* Source, __SIZE_TYPE__ Length);

inline void SetMem(void* Buffer, UINTN Length, UINT8 Value) {
  __builtin_memset(Buffer, Value, Length);
}

// A value of type T at any alignment, read or written as one value.
template <typename T>
struct __attribute__((packed, may_alias)) UNALIGNED {
  T Value;
};

template <typename T>
inline T ReadUnaligned(const void* Buffer) {
  return static_cast<const UNALIGNED<T>*>(Buffer)->Value;
}

template <typename T>
inline void WriteUnaligned(void* Buffer, T Value) {
  static_cast<UNALIGNED<T>*>(Buffer)->Value = Value;
}

// Clears Length bytes a doublword at a time, then the last 0 to 3 bytes, and not one byte
// beyond.
inline void ZeroMem(void* Buffer, UINTN Length) {
  UINTN Count = Length / sizeof(UINT32);
  __asm__ __volatile__("rep stosl" : "+D"(Buffer), "+c"(Count) : "a"(0) : "memory");
  Count = Length % sizeof(UINT32);
  __asm__ __volatile__("rep stosb" : "+D"(Buffer), "+c"(Count) : "a"(0) : "memory");
}
