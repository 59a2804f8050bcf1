#include "../inputs/SetupOptions.h"
#include "../platform/BaseMemory.h"
#include "PolicyBlocks.h"

void FillArrayBlock(ArrayBlock* Block, const UINT8* SetupData) {
  Block->Option00 = SetupData[SETUP_ARRAY_OPTION_510];
  Block->Option01 = SetupData[SETUP_ARRAY_OPTION_511];
  Block->Option02 = SetupData[SETUP_ARRAY_OPTION_512];
  Block->Option03 = SetupData[SETUP_ARRAY_OPTION_516];
  Block->Byte08 = 1;
  SetMem(Block->Array09, sizeof Block->Array09, 0x08);
  SetMem(Block->Array19, sizeof Block->Array19, 0x07);
  Block->Option29 = SetupData[SETUP_ARRAY_OPTION_831];
  Block->Byte2A = 2;
  Block->Byte2B = 2;
  Block->Byte2C = 0;
  Block->Word2D = 100;
  Block->Byte2F = 2;
  Block->Byte30 = 0x0F;
  Block->Byte31 = 2;
  SetMem(Block->Array32, sizeof Block->Array32, 0x00);
  Block->Dword35 = 0;
  Block->Dword39 = 0;
  Block->Dword3D = 0;
  Block->Word41 = 0;
  Block->Word43 = 0;
  Block->Word45 = 0;
  Block->Word47 = 0;
  Block->Word49 = 0;
  Block->Word4B = 0;
  SetMem(Block->Array4D, sizeof Block->Array4D, 0x02);
  Block->Byte5D = 1;
  Block->Byte5E = 0;
  Block->Byte5F = 0;
  Block->Byte60 = 0;
  Block->Byte61 = 2;
  Block->Byte62 = 0x14;
  Block->Byte63 = 0;
}
