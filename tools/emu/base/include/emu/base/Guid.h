// GUIDs as the guest stores them, and their registry-string form: the image library's.
#pragma once

#include "image/Guid.h"

namespace emu {

using image::Guid;
using image::GuidText;
using image::ParseGuid;

}  // namespace emu
