// How the image steps word a fault: naming the input or the place in an image it is about, or,
// for what they built themselves, as a broken invariant.
#pragma once

#include <string>

#include "image/Error.h"

namespace image {

// Runs read, naming `where` (a path, or a place in an image) in front of a FormatError it throws.
template <typename Read>
auto Naming(const std::string& where, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const FormatError& e) {
    throw FormatError(where + ": " + e.what());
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
