// The two kinds of failure the host tools tell apart: input that is wrong (the message names
// the fault; the user can mend it) and a broken invariant of our own (a bug to report).
#pragma once

#include <stdexcept>

namespace image {

// A malformed or unacceptable input; the message names the fault.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A broken invariant or a failed call into a library that should not fail.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace image
