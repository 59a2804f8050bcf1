// Hexadecimal text for messages, reports and tests: the host side's one formatter, and the one
// reader of hex bytes (scenario data, fwpack's --hex, the debugger's packets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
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

// The value of one hex digit of either case, or -1.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What ParseHexBytes read; a caller words its own message from the fault.
struct ParsedHexBytes {
  std::vector<uint8_t> bytes;      // empty unless ok()
  bool oddLength = false;          // an odd number of characters (looked at before the digits)
  std::optional<size_t> badDigit;  // else the position of the first character that is no digit
  bool ok() const { return !oddLength && !badDigit; }
};

// The bytes of HexBytes' text back: pairs of hex digits of either case, no prefix or separator.
inline ParsedHexBytes ParseHexBytes(std::string_view text) {
  ParsedHexBytes parsed;
  if (text.size() % 2 != 0) {
    parsed.oddLength = true;
    return parsed;
  }
  parsed.bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) {
      parsed.badDigit = high < 0 ? i : i + 1;
      parsed.bytes.clear();
      return parsed;
    }
    parsed.bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return parsed;
}

}  // namespace image
