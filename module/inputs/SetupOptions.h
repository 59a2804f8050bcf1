// The "Setup" variable: the platform's 900 bytes of setup options, and the memory
// frequency chosen from them and the host bridge's capability register.
#pragma once

#include "../platform/PeiServices.h"
#include "SetupLayout.h"

// Reads "Setup" into Buffer (SETUP_DATA_SIZE bytes), zeroed first so that a short or
// failed read leaves zeros, never stale bytes. Each call builds its own copy of the vendor
// GUID. Returns the bytes the read delivered: the size the service wrote back when it
// answered EFI_SUCCESS, 0 for any other status.
UINTN ReadSetupVariable(CONST_EFI_PEI_SERVICES PeiServices,
                        const EFI_PEI_READ_ONLY_VARIABLE_PPI* Variables, UINT8* Buffer);

// Reads the capability register (one 32-bit read, on every call) and returns the memory
// frequency in MT/s for setup choice Choice: 0 takes the capability, 1 to 5 pick 1067 to
// 2133, anything else gives 0.
UINT16 SelectMemoryFrequency(UINT8 Choice);
