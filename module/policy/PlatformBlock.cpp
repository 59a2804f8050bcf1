#include "../inputs/BoardTable.h"
#include "../platform/BaseMemory.h"
#include "../platform/PciConfigWindow.h"
#include "BlockPattern.h"
#include "PolicyBlocks.h"

namespace {
// Offsets 0x04 to 0x2D: the platform's fixed values.
constexpr UINT8 PlatformPattern[] = {
    PATTERN_BYTES(42),
    PATTERN_U32(0xFED10000u),              // 0x04 Dword04
    PATTERN_U32(0xFED18000u),              // 0x08 Dword08
    PATTERN_U32(0xFED19000u),              // 0x0C Dword0C
    PATTERN_U32(PCI_CONFIG_WINDOW_BASE),   // 0x10 PciConfigWindowBase
    PATTERN_U32(0x0000EFA0u),              // 0x14 Dword14
    PATTERN_U32(0x04000000u),              // 0x18 Dword18
    PATTERN_U32(0x00001000u),              // 0x1C Dword1C
    PATTERN_U32(0x00800000u),              // 0x20 Dword20
    0x00,                                  // 0x24 Byte24
    PATTERN_U16(0x0001),                   // 0x25 Word25
    0x01,                                  // 0x27 Byte27
    0x30, 0x32, 0x34, 0x36,                // 0x28 Array28
    0x00,                                  // 0x2C Byte2C
    0x90,                                  // 0x2D Byte2D
    PATTERN_END};
static_assert(PatternLength(PlatformPattern) ==
                  sizeof(PlatformBlock) - __builtin_offsetof(PlatformBlock, Dword04),
              "PlatformPattern covers the block from Dword04 on");
}  // namespace

void FillPlatformBlock(PlatformBlock* Block, const UINT8* BoardTable) {
  WriteUnaligned(Block->BoardTable, ReadUnaligned<UINT32>(BoardTable));
  FillFromPattern(&Block->Dword04, PlatformPattern);
}
