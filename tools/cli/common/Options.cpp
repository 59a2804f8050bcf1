// Numeric options and command-line faults, shared by fwpack and peirun.
#include "Options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "ExitStatus.h"
#include "image/Hex.h"

namespace cli {

namespace {

// "from 0 to 4294967295 (0xFFFFFFFF)"
std::string Range(uint64_t min, uint64_t max) {
  return "from " + std::to_string(min) + " to " + std::to_string(max) + " (" + image::Hex(max) +
         ")";
}

int DigitValue(char c, bool hex) {
  if (hex) return image::HexDigit(c);
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

}  // namespace

// Reads a decimal or 0x-hex number in [min, max] (see Options.h).
uint64_t ParseNumber(const std::string& option, const std::string& text, uint64_t min,
                     uint64_t max) {
  const std::string what = option + " " + (text.empty() ? "\"\"" : text);
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t from = hex ? 2 : 0;
  bool wellFormed = !text.empty() && !(text[0] == '0' && text.size() > 1 && !hex);
  bool overflow = false;
  uint64_t value = 0;
  const uint64_t radix = hex ? 16 : 10;
  for (size_t i = from; wellFormed && i < text.size(); ++i) {
    const int digit = DigitValue(text[i], hex);
    if (digit < 0) {
      wellFormed = false;
    } else if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / radix) {
      overflow = true;
    } else {
      value = value * radix + static_cast<uint64_t>(digit);
    }
  }
  if (!wellFormed) {
    throw CLI::ValidationError(
        what +
        ": not a number; give decimal digits without a leading zero (4096) or 0x and hex "
        "digits (0x1000), " +
        Range(min, max));
  }
  if (overflow || value < min || value > max) {
    throw CLI::ValidationError(what + ": out of range; give a number " + Range(min, max));
  }
  return value;
}

// Prints the fault with the tool's prefix, or lets CLI11 print help (see Options.h).
int ReportParseError(const CLI::App& app, const CLI::ParseError& error, const std::string& prefix) {
  if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
    return app.exit(error) == 0 ? kExitOk : kExitBadInput;
  }
  std::fprintf(stderr, "%s: %s\n", prefix.c_str(), error.what());
  return kExitBadInput;
}

std::string ShellWord(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_-./:,@%+=").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace cli
