// Filling the platform, memory and array blocks from their field tables.
#pragma once

#include "BlockFields.h"
#include "FieldTable.h"

// All 46 bytes: the board table and the platform's fixed values.
void FillPlatformBlock(PlatformBlock* Block, const POLICY_INPUTS* Inputs);

// Every field but the two bytes at 0x03, which keep the allocation's zero, and Word20 and
// Dword42, which hold the allocation's zero until CompleteMemoryBlock sets them.
void FillMemoryBlock(MemoryBlock* Block, const POLICY_INPUTS* Inputs);

// Every field but Options04, which holds the allocation's zero until CompleteArrayBlock
// sets it.
void FillArrayBlock(ArrayBlock* Block, const POLICY_INPUTS* Inputs);

// Completing the blocks once both are filled, in this order: the memory block's Word20 and
// Dword42, then the array block's Options04.
void CompleteMemoryBlock(MemoryBlock* Block, const POLICY_INPUTS* Inputs);
void CompleteArrayBlock(ArrayBlock* Block, const POLICY_INPUTS* Inputs);
