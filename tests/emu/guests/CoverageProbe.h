// The coverage probe's header function, inlined wherever it is called.
#pragma once

#include "../../../module/platform/BaseTypes.h"

__attribute__((always_inline)) inline void Bump(volatile UINT32& Counter) {
  Counter = Counter + 1;  // bump
}
