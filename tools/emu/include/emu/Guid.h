// GUIDs as the guest stores them (16 bytes: u32, u16, u16 little-endian, then 8 bytes) and
// their registry-string form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace emu {

using Guid = std::array<uint8_t, 16>;

// Parses the registry form (either case); nullopt when the text is not one.
std::optional<Guid> ParseGuid(std::string_view text);
// The registry form in uppercase.
std::string FormatGuid(const Guid& guid);

// The read-only variable PPI the foundation offers.
inline const Guid kVariablePpiGuid = *ParseGuid("3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA");

}  // namespace emu
