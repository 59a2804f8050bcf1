// The "Setup" variable: the platform's 900 bytes of setup options, and the memory
// frequency chosen from them and the host bridge's capability register.
#pragma once

#include "../platform/PeiServices.h"
#include "SetupLayout.h"

constexpr UINTN SETUP_DATA_SIZE = SETUP_VARIABLE_SIZE;

// The setup bytes the module consumes, by decimal offset: SETUP_BOARD_MODE and the others of
// SETUP_VARIABLE_FIELDS.
#define SETUP_OFFSET_CONSTANT(Offset, Name, ...) constexpr UINTN SETUP_##Name = Offset;
SETUP_VARIABLE_FIELDS(SETUP_OFFSET_CONSTANT, SETUP_OFFSET_CONSTANT)
#undef SETUP_OFFSET_CONSTANT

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
