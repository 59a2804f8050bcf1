// The board table: four bytes an earlier module left in a GUID-extension HOB.
#pragma once

#include "../platform/PeiServices.h"

constexpr UINTN BOARD_TABLE_SIZE = 4;

// Fills BoardTable from the first GUID-extension HOB named BoardTableHobGuid. Bytes the HOB
// does not carry, and all four when there is no such HOB or no HOB list, are 0. A HOB
// shorter than its 8-byte header ends the walk, so a malformed list cannot make it spin.
void FindBoardTable(CONST_EFI_PEI_SERVICES PeiServices, UINT8* BoardTable);
