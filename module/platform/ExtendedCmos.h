// The extended CMOS bank behind index port 0x72 and data port 0x73.
#pragma once

#include "BaseTypes.h"

constexpr UINT8 EXTENDED_CMOS_INDEX_PORT = 0x72;
constexpr UINT8 EXTENDED_CMOS_DATA_PORT = 0x73;

// Writes Offset to IndexPort, then reads the byte at DataPort.
UINT8 CmosRead(UINT8 IndexPort, UINT8 DataPort, UINT8 Offset);

// Writes Offset to IndexPort, then Value to DataPort.
void CmosWrite(UINT8 IndexPort, UINT8 DataPort, UINT8 Offset, UINT8 Value);

// Clears bit 0 of extended CMOS byte 0x33 when it is set; writes nothing otherwise.
void ClearExtendedCmosFlag();
