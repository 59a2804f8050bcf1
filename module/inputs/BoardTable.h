// The board table: four bytes an earlier module left in a GUID-extension HOB.
#pragma once

#include "../platform/PeiServices.h"

// The name of the HOB. D9A0B452-F7F7-4EBA-8A0F-4410442D3B63
#define BOARD_TABLE_HOB_GUID                                                       \
  {                                                                                \
    0xD9A0B452, 0xF7F7, 0x4EBA, { 0x8A, 0x0F, 0x44, 0x10, 0x44, 0x2D, 0x3B, 0x63 } \
  }

constexpr UINTN BOARD_TABLE_SIZE = 4;

// Fills BoardTable from the first GUID-extension HOB named BoardTableHobGuid. Bytes the HOB
// does not carry, and all four when there is no such HOB or no HOB list, are 0. A HOB
// shorter than its 8-byte header ends the walk, so a malformed list cannot make it spin.
void FindBoardTable(CONST_EFI_PEI_SERVICES PeiServices, UINT8* BoardTable);
