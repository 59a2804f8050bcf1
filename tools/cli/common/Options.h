// What both front ends share beyond their exit statuses: one reader of numeric options and
// one way to report a command line that does not parse.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace cli {

// Reads text as a number: decimal digits without a leading zero ("4096", "0"), or "0x" and
// hex digits in either case ("0x1000"), from min to max. Anything else, octal-looking digits
// and hex digits without "0x" included, throws CLI::ValidationError naming option, the text,
// the accepted forms and the range.
uint64_t ParseNumber(const std::string& option, const std::string& text, uint64_t min,
                     uint64_t max);

// The number an option's target holds: T, or the T of a std::optional<T>.
template <typename Target>
struct NumberOf {
  using type = Target;
};
template <typename T>
struct NumberOf<std::optional<T>> {
  using type = T;
};

// Adds a numeric option read by ParseNumber into target (an unsigned integer, or an optional
// one set only when given), from min to max (by default the whole range of its type). name is
// a single long name such as "--base".
template <typename Target, typename T = typename NumberOf<Target>::type>
CLI::Option* AddNumberOption(CLI::App& app, const std::string& name, Target& target,
                             const std::string& description, uint64_t min = 0,
                             uint64_t max = std::numeric_limits<T>::max()) {
  return app
      .add_option_function<std::string>(
          name,
          [name, &target, min, max](const std::string& text) {
            target = static_cast<T>(ParseNumber(name, text, min, max));
          },
          description)
      ->type_name("NUMBER");
}

// Reports a command line that did not parse: help and version requests print as CLI11 prints
// them and give kExitOk; anything else is one line on stderr, "<prefix>: <fault>", and gives
// kExitBadInput.
int ReportParseError(const CLI::App& app, const CLI::ParseError& error, const std::string& prefix);

// text as one word of a POSIX shell, for a command line printed to be pasted: as it is when
// it holds only letters, digits and _ - . / : , @ % + =, else in single quotes (a quote
// inside written '\'').
std::string ShellWord(const std::string& text);

}  // namespace cli
