// A block's fixed content, laid out once in read-only data as a short byte string instead of
// one store per field. The string is a series of pieces, each led by a control byte:
//   PATTERN_RUN(Count, Value)         Count bytes, all Value;
//   PATTERN_BYTES(Count), b1 ... bN   the Count bytes that follow, as they are;
// and PATTERN_END closes it. Counts are 1 to 127. Multi-byte values are spelled out in
// memory order with PATTERN_U16 and PATTERN_U32 (little-endian).
#pragma once

#include "../platform/BaseTypes.h"

constexpr UINT8 PATTERN_END = 0;
constexpr UINT8 PATTERN_LITERAL = 0x80;
constexpr UINT8 PATTERN_COUNT_MASK = 0x7F;

#define PATTERN_RUN(Count, Value) (Count), (Value)
#define PATTERN_BYTES(Count) (PATTERN_LITERAL | (Count))
#define PATTERN_U16(Value) (UINT8)(Value), (UINT8)((Value) >> 8)
#define PATTERN_U32(Value) PATTERN_U16(Value), PATTERN_U16((Value) >> 16)

// The number of bytes a pattern writes, for checking each pattern against its block at
// compile time.
constexpr UINTN PatternLength(const UINT8* Pattern) {
  UINTN Length = 0;
  for (UINT8 Control = *Pattern++; Control != PATTERN_END; Control = *Pattern++) {
    UINTN Count = Control & PATTERN_COUNT_MASK;
    Pattern += (Control & PATTERN_LITERAL) != 0 ? Count : 1;
    Length += Count;
  }
  return Length;
}

// Writes the bytes that Pattern describes, from Block on.
void FillFromPattern(void* Block, const UINT8* Pattern);
