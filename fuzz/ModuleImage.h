// The module image the fuzz targets boot and insert, built into the target itself so that a
// target runs anywhere it is copied, with nothing beside it.
#pragma once

#include <cstdint>
#include <vector>

namespace fuzz {

// The bytes of the TE image given to the build as MODULE_TE_PATH.
std::vector<uint8_t> ModuleImage();

}  // namespace fuzz
