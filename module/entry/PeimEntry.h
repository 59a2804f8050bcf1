// The image entry and the start-up sequence.
#pragma once

#include "../platform/PeiServices.h"

// Called once per boot by the PEI dispatcher; returns the policy installation's status.
extern "C" EFI_STATUS EFIAPI PeimEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                            CONST_EFI_PEI_SERVICES PeiServices);

// Stores PeiServices in the services-pointer slot. Always EFI_SUCCESS.
EFI_STATUS InitServicesPointer(EFI_PEI_FILE_HANDLE FileHandle, CONST_EFI_PEI_SERVICES PeiServices);

// Gathers the inputs, fills and installs the policy, then runs the SMX reset check.
// Returns InstallPpi's status, or EFI_OUT_OF_RESOURCES when a record could not be allocated.
EFI_STATUS InstallMemoryInitPolicy(EFI_PEI_FILE_HANDLE FileHandle,
                                   CONST_EFI_PEI_SERVICES PeiServices);
