// The GUIDs the host side names: the module's file, the PPI it needs, the variables and the
// HOB it reads, taken from module/platform/ModuleGuids.h, their one home (so is the policy
// PPI's, which the tests take from there through PolicyRecords.h).
// Text form: GuidText(kSetupVariableGuid).
#pragma once

#include "image/Guid.h"
#include "module/platform/ModuleGuids.h"

namespace image {

// Name of the module's PEIM file.
constexpr Guid kModuleFileGuid = MEMORY_INIT_POLICY_PEI_FILE_GUID;
// The read-only variable PPI the module needs (its dependency) and the foundation offers.
constexpr Guid kReadOnlyVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
// Vendor of the "Setup" variable.
constexpr Guid kSetupVariableGuid = SETUP_VARIABLE_GUID;
// Vendor of the "S3RestoreDataVariable" and "MrcS3RestoreVariable" variables.
constexpr Guid kS3VariableGuid = S3_VARIABLE_GUID;
// Name of the board-table GUID-extension HOB.
constexpr Guid kBoardTableHobGuid = BOARD_TABLE_HOB_GUID;

}  // namespace image
