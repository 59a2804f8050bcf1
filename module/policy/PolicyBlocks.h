// Filling the platform, memory and array blocks.
#pragma once

#include "../inputs/S3Restore.h"
#include "PolicyRecords.h"

// Writes all 46 bytes: the board table and the platform's fixed values.
void FillPlatformBlock(PlatformBlock* Block, const UINT8* BoardTable);

// Writes every byte but the two at 0x03, which keep the allocation's zero; Word20 and Dword42
// hold 0 until CompleteBlocks sets them.
void FillMemoryBlock(MemoryBlock* Block, UINT16 MemoryFrequency, const UINT8* SetupData,
                     S3_RESTORE_WORDS S3Restore);

// Writes every byte; Options04 holds 0 until CompleteBlocks sets it.
void FillArrayBlock(ArrayBlock* Block, const UINT8* SetupData);

// Sets the memory block's Dword42 and Word20, then the array block's four Options04 bytes.
void CompleteBlocks(MemoryBlock* Memory, ArrayBlock* Array, const UINT8* Options04);
