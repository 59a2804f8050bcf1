#include "../inputs/SetupOptions.h"
#include "BlockPattern.h"
#include "PolicyBlocks.h"

namespace {
// The whole block. The setup options and Options04 are 0 here and written afterwards.
constexpr UINT8 ArrayPattern[] = {
    PATTERN_RUN(8, 0x00),                  // 0x00 Option00 to 0x04 Options04
    PATTERN_BYTES(1), 0x01,                // 0x08 Byte08
    PATTERN_RUN(16, 0x08),                 // 0x09 Array09
    PATTERN_RUN(16, 0x07),                 // 0x19 Array19
    PATTERN_BYTES(9),
    0x00,                                  // 0x29 Option29
    0x02, 0x02, 0x00,                      // 0x2A Byte2A, 0x2B Byte2B, 0x2C Byte2C
    PATTERN_U16(100),                      // 0x2D Word2D
    0x02, 0x0F, 0x02,                      // 0x2F Byte2F, 0x30 Byte30, 0x31 Byte31
    PATTERN_RUN(27, 0x00),                 // 0x32 Array32 to 0x4B Word4B
    PATTERN_RUN(16, 0x02),                 // 0x4D Array4D
    PATTERN_BYTES(7),
    0x01, 0x00, 0x00, 0x00,                // 0x5D Byte5D to 0x60 Byte60
    0x02, 0x14, 0x00,                      // 0x61 Byte61, 0x62 Byte62, 0x63 Byte63
    PATTERN_END};
static_assert(PatternLength(ArrayPattern) == sizeof(ArrayBlock),
              "ArrayPattern covers the whole block");
}  // namespace

void FillArrayBlock(ArrayBlock* Block, const UINT8* SetupData) {
  FillFromPattern(Block, ArrayPattern);
  Block->Option00 = SetupData[SETUP_ARRAY_OPTION_510];
  Block->Option01 = SetupData[SETUP_ARRAY_OPTION_511];
  Block->Option02 = SetupData[SETUP_ARRAY_OPTION_512];
  Block->Option03 = SetupData[SETUP_ARRAY_OPTION_516];
  Block->Option29 = SetupData[SETUP_ARRAY_OPTION_831];
}
