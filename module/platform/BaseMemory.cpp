#include "BaseMemory.h"

// `used` keeps the definitions alive through link-time optimisation, which may emit calls
// to them only after it has decided which functions are needed.
extern "C" __attribute__((used)) void* memset(void* Buffer, int Value, __SIZE_TYPE__ Length) {
  void* Cursor = Buffer;
  __asm__ __volatile__("rep stosb" : "+D"(Cursor), "+c"(Length) : "a"(Value) : "memory");
  return Buffer;
}

extern "C" __attribute__((used)) void* memcpy(void* Destination, const void* Source,
                                              __SIZE_TYPE__ Length) {
  void* Cursor = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(Cursor), "+S"(Source), "+c"(Length) : : "memory");
  return Destination;
}
