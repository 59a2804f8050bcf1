// Hexadecimal text for messages, reports and tests: the host side's one formatter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace image {

// "0x1A2B", uppercase, padded with zeros to at least `digits` digits ("0x0000001A" for 8).
inline std::string Hex(uint64_t value, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// "-0x000C0000" for a negative value, else as Hex.
inline std::string SignedHex(int64_t value, int digits = 0) {
  return value < 0 ? "-" + Hex(0 - static_cast<uint64_t>(value), digits)
                   : Hex(static_cast<uint64_t>(value), digits);
}

// "0a1b2c": two lowercase digits per byte, no prefix or separator.
inline std::string HexBytes(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

inline std::string HexBytes(const std::vector<uint8_t>& bytes) {
  return HexBytes(bytes.data(), bytes.size());
}

}  // namespace image
