// Filling, clearing and unaligned access of memory. A freestanding image has no library, so
// the memset and memcpy that the compiler may call on its own are defined here.
#pragma once

#include "BaseTypes.h"

extern "C" void* memset(void* Buffer, int Value, __SIZE_TYPE__ Length);
extern "C" void* memcpy(void* Destination, const void* Source, __SIZE_TYPE__ Length);

// Sets Length bytes to Value and leaves Destination just past them.
inline void SetMemAndAdvance(UINT8*& Destination, UINTN Length, UINT8 Value) {
  __asm__ __volatile__("rep stosb" : "+D"(Destination), "+c"(Length) : "a"(Value) : "memory");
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

// As WriteUnaligned, but the store is kept as written: one store of T's width, never merged
// with its neighbours, and in program order with the other stores made this way.
template <typename T>
inline void WriteUnalignedInOrder(void* Buffer, T Value) {
  static_cast<volatile UNALIGNED<T>*>(Buffer)->Value = Value;
}

// Clears Length bytes a doubleword at a time, then the last 0 to 3 bytes, and not one byte
// beyond.
inline void ZeroMem(void* Buffer, UINTN Length) {
  UINTN Count = Length / sizeof(UINT32);
  __asm__ __volatile__("rep stosl" : "+D"(Buffer), "+c"(Count) : "a"(0) : "memory");
  Count = Length % sizeof(UINT32);
  __asm__ __volatile__("rep stosb" : "+D"(Buffer), "+c"(Count) : "a"(0) : "memory");
}
