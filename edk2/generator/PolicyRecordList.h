// The policy's records as the consumer's header describes them, and the "Setup" variable's
// layout, taken from the module's own field lists.
#pragma once

#include <vector>

#include "PackageText.h"

namespace edk2package {

// The four blocks in the order the header points to them, then the header itself.
const std::vector<Record>& PolicyRecords();

// The "Setup" variable's bytes the module reads, from module/inputs/SetupLayout.h.
const VariableLayout& SetupLayout();

}  // namespace edk2package
