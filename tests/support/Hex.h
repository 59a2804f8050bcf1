// Hex text as the tests write and read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A number as 0x and upper-case digits, no padding: 0xE00F8044, 0x0.
std::string Hex(uint64_t value);

// Bytes as lower-case digit pairs, as the boot report writes records; and back.
std::string HexBytes(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Unhex(const std::string& hex);

// value as `count` little-endian bytes.
std::vector<uint8_t> LittleEndian(uint64_t value, size_t count);

}  // namespace testsupport
