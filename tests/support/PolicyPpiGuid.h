// The policy PPI's GUID in registry text, for the tests: taken through the module's record
// header from module/platform/ModuleGuids.h, its one home.
#pragma once

#include <cstring>
#include <string>

#include "../../module/policy/PolicyRecords.h"
#include "image/Guid.h"

namespace testsupport {

// "150CE416-EE63-46B6-8BA3-7322BBE04637".
inline std::string PolicyPpiGuidText() {
  const EFI_GUID guid = MEMORY_INIT_POLICY_PPI_GUID;
  image::Guid stored;
  std::memcpy(&stored, &guid, sizeof stored);
  return image::GuidText(stored);
}

}  // namespace testsupport
