// The readable forms' shared pieces, every number through the one hex formatter.
#include "Text.h"

#include <cstdarg>
#include <cstdio>

#include "emu/base/Status.h"
#include "image/Hex.h"

namespace emu::report_text {

// Builds short strings from printf arguments and numbers; Format cuts its result at 255
// characters, since vsnprintf ends the 256-byte buffer with a NUL.
std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string HexValue(uint64_t value, unsigned bytes) {
  return image::Hex(value, static_cast<int>(bytes * 2));
}

std::string ByteList(const uint8_t* bytes, size_t count) {
  constexpr size_t kPrefix = 2;  // "0x"
  std::string text;
  // HexValue gives "0x30" for the byte 0x30, and dropping the prefix leaves "30"; a count of 0
  // gives an empty string.
  for (size_t i = 0; i < count; ++i) text += (i ? " " : "") + HexValue(bytes[i], 1).substr(kPrefix);
  return text;
}

std::string StatusText(uint32_t status) { return image::Hex(status, 8) + " " + StatusName(status); }

}  // namespace emu::report_text
