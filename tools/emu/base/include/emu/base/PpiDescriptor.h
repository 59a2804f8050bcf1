// The PPI descriptor as the guest lays it out (32-bit pointers): what InstallPpi is given and
// what LocatePpi hands back, read by the report's decoder and written by the foundation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

constexpr uint32_t kPpiFlag = 0x00000010;
constexpr uint32_t kTerminateListFlag = 0x80000000;

struct __attribute__((packed)) PpiDescriptor {
  uint32_t Flags;
  uint32_t Guid;
  uint32_t Ppi;
};
static_assert(offsetof(PpiDescriptor, Flags) == 0);
static_assert(offsetof(PpiDescriptor, Guid) == 4);
static_assert(offsetof(PpiDescriptor, Ppi) == 8);
static_assert(sizeof(PpiDescriptor) == 12);

}  // namespace emu
