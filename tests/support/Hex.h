// Hex text in tests: the host side's formatter and reader (image/Hex.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/Hex.h"

namespace testsupport {

using image::Hex;
using image::HexBytes;

// A record of the report ("0a1b") back into its bytes; empty for text that is not hex.
inline std::vector<uint8_t> Unhex(const std::string& hex) {
  return image::ParseHexBytes(hex).bytes;
}

}  // namespace testsupport
