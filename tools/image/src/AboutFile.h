// How the file-to-file steps word a fault: naming the input it is about, or, for what they built
// themselves, as a broken invariant.
#pragma once

#include <string>

#include "image/Error.h"

namespace image {

// Runs read, naming path in front of a FormatError it throws.
template <typename Read>
auto AboutFile(const std::string& path, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const FormatError& e) {
    throw FormatError(path + ": " + e.what());
  }
}

// Reads back what a step built: a fault there is a broken invariant, not bad input.
template <typename Read>
auto ReadBack(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const FormatError& e) {
    throw InternalError(std::string("what was built does not read back: ") + e.what());
  }
}

}  // namespace image
