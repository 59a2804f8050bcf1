#include "../inputs/BoardTable.h"
#include "../platform/BaseMemory.h"
#include "../platform/PciConfigWindow.h"
#include "PolicyBlocks.h"

namespace {
// The bytes 0x30, 0x32, 0x34, 0x36 of Array28, in memory order.
constexpr UINT32 PLATFORM_ARRAY28 = 0x36343230u;
}  // namespace

void FillPlatformBlock(PlatformBlock* Block, const UINT8* BoardTable) {
  WriteUnaligned(Block->BoardTable, ReadUnaligned<UINT32>(BoardTable));
  Block->Dword04 = 0xFED10000u;
  Block->Dword08 = 0xFED18000u;
  Block->Dword0C = 0xFED19000u;
  Block->PciConfigWindowBase = PCI_CONFIG_WINDOW_BASE;
  Block->Dword14 = 0x0000EFA0u;
  Block->Dword18 = 0x04000000u;
  Block->Dword1C = 0x00001000u;
  Block->Dword20 = 0x00800000u;
  Block->Byte24 = 0;
  Block->Word25 = 1;
  Block->Byte27 = 1;
  WriteUnaligned(Block->Array28, PLATFORM_ARRAY28);
  Block->Byte2C = 0;
  Block->Byte2D = 0x90;
}
