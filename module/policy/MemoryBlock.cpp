#include "../inputs/SetupOptions.h"
#include "../platform/BaseMemory.h"
#include "PolicyBlocks.h"

namespace {
constexpr UINT32 MEMORY_DWORD42 = 2000000;
constexpr UINT16 MEMORY_WORD20 = 0x03FF;
}  // namespace

void FillMemoryBlock(MemoryBlock* Block, UINT16 MemoryFrequency, const UINT8* SetupData,
                     S3_RESTORE_WORDS S3Restore) {
  Block->Byte00 = 1;
  Block->MemoryFrequency = MemoryFrequency;
  Block->Byte05 = 0;
  Block->Dword06 = 0;
  Block->Byte0A = 0;
  Block->Byte0B = 0;
  Block->Byte0C = 0;
  Block->Word0D = 0;
  Block->Option0F = SetupData[SETUP_MEMORY_OPTION_492];
  Block->Option10 = SetupData[SETUP_MEMORY_OPTION_277];
  Block->Byte11 = 0;
  Block->Byte12 = 0;
  Block->Word13 = 0;
  Block->Byte15 = 0;
  Block->Byte16 = 0;
  Block->Byte17 = 0;
  Block->Word18 = 0;
  Block->Word1A = 0;
  Block->Byte1C = 0;
  Block->Byte1D = 0;
  Block->Byte1E = 0;
  Block->Byte1F = 0;
  Block->Byte22 = 0;
  Block->Byte23 = 0;
  Block->Byte24 = 0;
  Block->Byte25 = 0;
  Block->Byte26 = 0;
  Block->Byte27 = 1;
  Block->Byte28 = 0;
  Block->Byte29 = 0;
  Block->Byte2A = 0;
  Block->Byte2B = 0;
  Block->Byte2C = 0xFF;
  Block->Byte2D = 2;
  Block->Byte2E = 0;
  Block->Byte2F = 0;
  Block->Byte30 = 1;
  Block->S3RestoreDataLow = S3Restore.Low;
  Block->Byte35 = 0;
  Block->Dword36 = 0;
  Block->Dword3A = 0;
  Block->Byte3E = 1;
  Block->Byte3F = 0;
  Block->Byte40 = 3;
  Block->Byte41 = 2;
  Block->Byte46 = 0;
  Block->Byte47 = 0;
  Block->S3RestoreDataHigh = S3Restore.High;
  Block->Byte4C = 0x50;
  Block->Byte4D = 0x5A;
  Block->Byte4E = 0x64;
}

void CompleteBlocks(MemoryBlock* Memory, ArrayBlock* Array, const UINT8* Options04) {
  Memory->Dword42 = MEMORY_DWORD42;
  Memory->Word20 = MEMORY_WORD20;
  WriteUnaligned(Array->Options04, ReadUnaligned<UINT32>(Options04));
}
