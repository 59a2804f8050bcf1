// The few facts of the HOB format the scenario's list is built with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

constexpr uint16_t kGuidHobType = 0x0004;
constexpr uint16_t kEndOfHobListType = 0xFFFF;
constexpr size_t kHobHeaderSize = 8;
constexpr size_t kGuidHobHeaderSize = 24;  // the header and the GUID naming the HOB
constexpr size_t kHobAlignment = 8;        // each HOB's length is a multiple of it

}  // namespace emu
