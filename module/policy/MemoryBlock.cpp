#include "../inputs/SetupOptions.h"
#include "../platform/BaseMemory.h"
#include "BlockPattern.h"
#include "PolicyBlocks.h"

namespace {
constexpr UINT32 MEMORY_DWORD42 = 2000000;
constexpr UINT16 MEMORY_WORD20 = 0x03FF;

// Offsets 0x05 to 0x4E. The setup options, the S3 restore words and the two fields that
// CompleteBlocks sets are 0 here and written afterwards.
constexpr UINT8 MemoryPattern[] = {
    PATTERN_RUN(34, 0x00),                 // 0x05 Byte05 to 0x26 Byte26
    PATTERN_BYTES(1), 0x01,                // 0x27 Byte27
    PATTERN_RUN(4, 0x00),                  // 0x28 Byte28 to 0x2B Byte2B
    PATTERN_BYTES(2), 0xFF, 0x02,          // 0x2C Byte2C, 0x2D Byte2D
    PATTERN_RUN(2, 0x00),                  // 0x2E Byte2E, 0x2F Byte2F
    PATTERN_BYTES(1), 0x01,                // 0x30 Byte30
    PATTERN_RUN(13, 0x00),                 // 0x31 S3RestoreDataLow to 0x3A Dword3A
    PATTERN_BYTES(4), 0x01, 0x00, 0x03, 0x02,  // 0x3E Byte3E to 0x41 Byte41
    PATTERN_RUN(10, 0x00),                 // 0x42 Dword42 to 0x48 S3RestoreDataHigh
    PATTERN_BYTES(3), 0x50, 0x5A, 0x64,    // 0x4C Byte4C to 0x4E Byte4E
    PATTERN_END};
static_assert(PatternLength(MemoryPattern) ==
                  sizeof(MemoryBlock) - __builtin_offsetof(MemoryBlock, Byte05),
              "MemoryPattern covers the block from Byte05 on");
}  // namespace

void FillMemoryBlock(MemoryBlock* Block, UINT16 MemoryFrequency, const UINT8* SetupData,
                     S3_RESTORE_WORDS S3Restore) {
  Block->Byte00 = 1;
  Block->MemoryFrequency = MemoryFrequency;
  FillFromPattern(&Block->Byte05, MemoryPattern);
  Block->Option0F = SetupData[SETUP_MEMORY_OPTION_492];
  Block->Option10 = SetupData[SETUP_MEMORY_OPTION_277];
  Block->S3RestoreDataLow = S3Restore.Low;
  Block->S3RestoreDataHigh = S3Restore.High;
}

void CompleteBlocks(MemoryBlock* Memory, ArrayBlock* Array, const UINT8* Options04) {
  Memory->Dword42 = MEMORY_DWORD42;
  Memory->Word20 = MEMORY_WORD20;
  WriteUnaligned(Array->Options04, ReadUnaligned<UINT32>(Options04));
}
