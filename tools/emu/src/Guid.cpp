/*
 * Converts GUIDs between their 36-character text form and 16 bytes in memory order, where the
 * first three fields are little-endian and the last eight bytes keep their text order.
 */
#include "emu/Guid.h"

#include <cstdio>

namespace emu {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos], nullopt on a non-digit.
std::optional<uint32_t> HexField(std::string_view text, size_t pos, size_t digits) {
  // The caller must ensure that the text reaches pos + digits. Up to 8 digits fit the 32-bit
  // value.
  uint32_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = HexDigit(text[pos + i]);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  return value;
}

}  // namespace

std::optional<Guid> ParseGuid(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-')
    return std::nullopt;
  auto data1 = HexField(text, 0, 8);
  auto data2 = HexField(text, 9, 4);
  auto data3 = HexField(text, 14, 4);
  if (!data1 || !data2 || !data3) return std::nullopt;
  Guid guid{};
  // Lowest byte first: the text 12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) guid[i] = static_cast<uint8_t>(*data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) guid[4 + i] = static_cast<uint8_t>(*data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) guid[6 + i] = static_cast<uint8_t>(*data3 >> (8 * i));
  // Where each tail byte's two digits start; the jump from 21 to 24 steps over the dash at 23.
  static constexpr size_t kTailPositions[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    auto byte = HexField(text, kTailPositions[i], 2);
    if (!byte) return std::nullopt;
    guid[8 + i] = static_cast<uint8_t>(*byte);
  }
  return guid;
}

std::string FormatGuid(const Guid& g) {
  // 36 characters and the NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12],
                g[13], g[14], g[15]);
  return text;
}

}  // namespace emu
