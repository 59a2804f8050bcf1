// Hex text in tests: the host side's formatter (image/Hex.h), and reading the report's
// records back into bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/Hex.h"

namespace testsupport {

using image::Hex;
using image::HexBytes;

// "0a1b" back into its bytes.
std::vector<uint8_t> Unhex(const std::string& hex);

}  // namespace testsupport
