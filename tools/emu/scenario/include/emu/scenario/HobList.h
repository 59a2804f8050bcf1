// The HOB list a scenario gives the foundation, as the bytes the guest walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emu/scenario/Scenario.h"

namespace emu {

// The most HOB-list bytes the foundation area holds.
constexpr size_t kMaxHobListSize = 0xF000;

// The bytes one `hobs` entry takes in the list: its header (and name), its data, padded to
// 8 bytes; or its exact `length`.
size_t HobEncodedSize(const HobEntry& h);

// The HOB list bytes the foundation hands out: `raw_hob_list` as given, or the `hobs`
// entries followed by an end-of-list HOB.
std::vector<uint8_t> BuildHobList(const Scenario& s);

}  // namespace emu
