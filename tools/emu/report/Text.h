// The pieces of text the readable forms share: printf-style formatting for the columns, hex
// values of a byte width, byte lists and statuses with their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu::report_text {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// `value` in hex with two digits for each of `bytes` bytes ("0x0073" for 2).
std::string HexValue(uint64_t value, unsigned bytes);
// "30 32 34 36": the bytes' hex digits, without prefixes.
std::string ByteList(const uint8_t* bytes, size_t count);
// "0x80000005 EFI_BUFFER_TOO_SMALL".
std::string StatusText(uint32_t status);

}  // namespace emu::report_text
