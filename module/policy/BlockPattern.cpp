/*
 * Expands a pattern string into a block. Neither pointer is bounded, so the pattern must end in
 * PATTERN_END and fit the block.
 */
#include "BlockPattern.h"

#include "../platform/BaseMemory.h"

void FillFromPattern(void* Block, const UINT8* Pattern) {
  UINT8* Cursor = static_cast<UINT8*>(Block);
  for (UINT8 Control; (Control = *Pattern++) != PATTERN_END;) {
    UINTN Count = Control & PATTERN_COUNT_MASK;
    if ((Control & PATTERN_LITERAL) != 0) {
      CopyMemAndAdvance(Cursor, Pattern, Count);
    } else {
      SetMemAndAdvance(Cursor, Count, *Pattern++);
    }
  }
}
