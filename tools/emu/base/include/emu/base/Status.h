// The status codes the foundation returns, each with its name: the host side's one list.
#pragma once

#include <cstdint>

namespace emu {

constexpr uint32_t kEfiSuccess = 0;
constexpr uint32_t kEfiInvalidParameter = 0x80000002;
constexpr uint32_t kEfiUnsupported = 0x80000003;
constexpr uint32_t kEfiBufferTooSmall = 0x80000005;
constexpr uint32_t kEfiOutOfResources = 0x80000009;
constexpr uint32_t kEfiNotFound = 0x8000000E;

struct StatusCode {
  uint32_t value;
  const char* name;
};
constexpr StatusCode kStatusCodes[] = {
    {kEfiSuccess, "EFI_SUCCESS"},
    {kEfiInvalidParameter, "EFI_INVALID_PARAMETER"},
    {kEfiUnsupported, "EFI_UNSUPPORTED"},
    {kEfiBufferTooSmall, "EFI_BUFFER_TOO_SMALL"},
    {kEfiOutOfResources, "EFI_OUT_OF_RESOURCES"},
    {kEfiNotFound, "EFI_NOT_FOUND"},
};

// The high bit set: an error; clear and not 0: a warning.
constexpr bool IsError(uint32_t status) { return (status & 0x80000000u) != 0; }

// The name of a listed status, else "error" or "warning".
constexpr const char* StatusName(uint32_t status) {
  for (const StatusCode& code : kStatusCodes)
    if (code.value == status) return code.name;
  return IsError(status) ? "error" : "warning";
}

}  // namespace emu
