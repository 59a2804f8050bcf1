// Registry text of a GUID: writing it for messages and reports, reading it from options.
#include "image/Guid.h"

#include <cstdio>

namespace image {

// Returns the uppercase registry form, e.g. "8C8CE578-8A3D-4F1C-9935-896185C32DD3".
std::string GuidText(const Guid& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// Reads "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits in either case) as a GUID.
std::optional<Guid> ParseGuid(const std::string& text) {
  // Each field's first character and digit count; the last eight bytes in order.
  static constexpr struct {
    size_t at, digits;
  } kFields[] = {{0, 8},  {9, 4},  {14, 4}, {19, 2}, {21, 2}, {24, 2},
                 {26, 2}, {28, 2}, {30, 2}, {32, 2}, {34, 2}};
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  uint32_t values[11];
  for (size_t f = 0; f < 11; ++f) {
    uint32_t value = 0;
    for (size_t i = 0; i < kFields[f].digits; ++i) {
      const char c = text[kFields[f].at + i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    values[f] = value;
  }
  Guid guid{values[0], static_cast<uint16_t>(values[1]), static_cast<uint16_t>(values[2]), {}};
  for (size_t i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(values[3 + i]);
  return guid;
}

}  // namespace image
