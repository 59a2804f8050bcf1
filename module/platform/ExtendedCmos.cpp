/*
 * Reaches CMOS bytes through an index and data port pair: each access selects the offset first,
 * then moves the byte. Clearing the flag is a read-modify-write built from those accesses.
 */
#include "ExtendedCmos.h"

#include "PortIo.h"

namespace {
constexpr UINT8 CMOS_FLAGS_OFFSET = 0x33;
constexpr UINT8 CMOS_FLAG_BIT0 = 0x01;
}  // namespace

UINT8 CmosRead(UINT8 IndexPort, UINT8 DataPort, UINT8 Offset) {
  PortWrite8(IndexPort, Offset);
  return PortRead8(DataPort);
}

void CmosWrite(UINT8 IndexPort, UINT8 DataPort, UINT8 Offset, UINT8 Value) {
  PortWrite8(IndexPort, Offset);
  PortWrite8(DataPort, Value);
}

void ClearExtendedCmosFlag() {
  UINT8 Value = CmosRead(EXTENDED_CMOS_INDEX_PORT, EXTENDED_CMOS_DATA_PORT, CMOS_FLAGS_OFFSET);
  if ((Value & CMOS_FLAG_BIT0) != 0) {
    // Keeps the other seven bits as read: 0x35 goes back as 0x34.
    CmosWrite(EXTENDED_CMOS_INDEX_PORT, EXTENDED_CMOS_DATA_PORT, CMOS_FLAGS_OFFSET,
              (UINT8)(Value & ~CMOS_FLAG_BIT0));
  }
}
