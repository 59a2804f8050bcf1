// The 16-byte GUID as stored in firmware records: u32, u16, u16, then 8 bytes in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace image {

struct __attribute__((packed)) Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);
static_assert(offsetof(Guid, Data2) == 4);
static_assert(offsetof(Guid, Data3) == 6);
static_assert(offsetof(Guid, Data4) == 8);

// The registry form, uppercase: "AC0F2E15-0D7E-4054-AF60-06B574AA1245".
std::string GuidText(const Guid& guid);

// Reads the registry form, either case; nullopt when text is not one.
std::optional<Guid> ParseGuid(const std::string& text);

}  // namespace image
