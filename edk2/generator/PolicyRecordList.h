// The policy's records as the consumer's header describes them, taken from the module's own
// field lists.
#pragma once

#include <vector>

#include "PackageText.h"

namespace edk2package {

// The four blocks in the order the header points to them, then the header itself.
const std::vector<Record>& PolicyRecords();

}  // namespace edk2package
