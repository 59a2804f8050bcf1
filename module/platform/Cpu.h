// CPUID and WRMSR, each one instruction.
#pragma once

#include "BaseTypes.h"

struct CPUID_REGISTERS {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
};
static_assert(__builtin_offsetof(CPUID_REGISTERS, Ebx) == 4 &&
                  __builtin_offsetof(CPUID_REGISTERS, Ecx) == 8 &&
                  __builtin_offsetof(CPUID_REGISTERS, Edx) == 12,
              "CPUID_REGISTERS layout");
static_assert(sizeof(CPUID_REGISTERS) == 16, "CPUID_REGISTERS size");

// Executes CPUID with EAX = Leaf; stores the four results when Registers is not null.
inline void ReadCpuid(UINT32 Leaf, CPUID_REGISTERS* Registers) {
  UINT32 Eax, Ebx, Ecx, Edx;
  __asm__ __volatile__("cpuid" : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx) : "a"(Leaf));
  if (Registers != nullptr) {
    Registers->Eax = Eax;
    Registers->Ebx = Ebx;
    Registers->Ecx = Ecx;
    Registers->Edx = Edx;
  }
}

// Writes the 64-bit value High:Low to model-specific register Index.
inline void WriteMsr(UINT32 Index, UINT32 Low, UINT32 High) {
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"(Low), "d"(High) : "memory");
}
