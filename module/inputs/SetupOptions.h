// The "Setup" variable: the platform's 900 bytes of setup options, and the memory
// frequency chosen from them and the host bridge's capability register.
#pragma once

#include "../platform/PeiServices.h"

constexpr UINTN SETUP_DATA_SIZE = 900;

// The setup bytes the module consumes, by decimal offset.
constexpr UINTN SETUP_MEMORY_OPTION_277 = 277;
constexpr UINTN SETUP_BOARD_MODE = 402;
constexpr UINTN SETUP_MODE_OPTION_405 = 405;
constexpr UINTN SETUP_MODE_OPTION_407 = 407;
constexpr UINTN SETUP_MODE_OPTION_408 = 408;
constexpr UINTN SETUP_MEMORY_FREQUENCY = 491;
constexpr UINTN SETUP_MEMORY_OPTION_492 = 492;
constexpr UINTN SETUP_ARRAY_OPTION_510 = 510;
constexpr UINTN SETUP_ARRAY_OPTION_511 = 511;
constexpr UINTN SETUP_ARRAY_OPTION_512 = 512;
constexpr UINTN SETUP_ARRAY_OPTION_516 = 516;
constexpr UINTN SETUP_ARRAY_OPTIONS_518 = 518;  // four bytes, 518 to 521
constexpr UINTN SETUP_ARRAY_OPTION_831 = 831;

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
