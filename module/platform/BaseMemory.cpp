/*
 * Implements both routines as byte-wise string instructions; a Length of 0 touches nothing.
 */
#include "BaseMemory.h"

extern "C" void* memset(void* Buffer, int Value, __SIZE_TYPE__ Length) {
  // Takes the instruction's pointer advance, so Buffer is still there to return.
  void* Cursor = Buffer;
  __asm__ __volatile__("rep stosb" : "+D"(Cursor), "+c"(Length) : "a"(Value) : "memory");
  return Buffer;
}

extern "C" void* memcpy(void* Destination, const void* Source, __SIZE_TYPE__ Length) {
  void* Cursor = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(Cursor), "+S"(Source), "+c"(Length) : : "memory");
  return Destination;
}
