// Bounds-checked little-endian access to byte buffers (private to the image library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "image/Address.h"
#include "image/Hex.h"
#include "image/Te.h"

namespace image::detail {

// True when [offset, offset + size) lies inside a buffer of bufferSize bytes (no overflow).
inline bool InBounds(uint64_t bufferSize, uint64_t offset, uint64_t size) {
  return offset <= bufferSize && size <= bufferSize - offset;
}

// Copies a trivially copyable record out of bytes at offset; throws FormatError naming what.
template <typename T>
T ReadAt(const std::vector<uint8_t>& bytes, uint64_t offset, const char* what) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!InBounds(bytes.size(), offset, sizeof(T))) {
    throw FormatError(std::string(what) + " lies outside the file");
  }
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void StoreU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The 16-bit sum of size bytes read as little-endian words (a volume header's checksum).
inline uint16_t Sum16(const uint8_t* p, size_t size) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) {
    uint16_t word;
    std::memcpy(&word, p + i, 2);
    sum = static_cast<uint16_t>(sum + word);
  }
  return sum;
}

using image::AlignUp;
using image::Hex;

}  // namespace image::detail
