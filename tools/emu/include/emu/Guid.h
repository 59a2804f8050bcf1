// GUIDs as the guest stores them, and their registry-string form: the image library's.
#pragma once

#include "image/Guid.h"

namespace emu {

using image::Guid;
using image::GuidText;
using image::ParseGuid;

// The read-only variable PPI the foundation offers.
inline const Guid kVariablePpiGuid = *ParseGuid("3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA");

}  // namespace emu
