// The IA-32 board's physical address space and alignment arithmetic on addresses.
#pragma once

#include <cstdint>

namespace image {

// 4 GiB: flash ends at the top of the 32-bit address space.
constexpr uint64_t kAddressSpace = 0x100000000ull;

// `value` rounded up or down to a multiple of `alignment`, a power of two.
constexpr uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}
constexpr uint64_t AlignDown(uint64_t value, uint64_t alignment) {
  return value & ~(alignment - 1);
}

}  // namespace image
