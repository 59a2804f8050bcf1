// Filling the platform, memory and array blocks from their field tables.
#pragma once

#include "FieldTable.h"

// All 46 bytes: the board table and the platform's fixed values.
void FillPlatformBlock(PlatformBlock* Block, const POLICY_INPUTS* Inputs);

// Every byte but the two at 0x03, which keep the allocation's zero; Word20 and Dword42 hold
// 0 until CompleteMemoryBlock sets them.
void FillMemoryBlock(MemoryBlock* Block, const POLICY_INPUTS* Inputs);

// Every byte; Options04 holds 0 until CompleteArrayBlock sets it.
void FillArrayBlock(ArrayBlock* Block, const POLICY_INPUTS* Inputs);

// Completing the blocks once both are filled, in this order: the memory block's Word20 and
// Dword42, then the array block's Options04.
void CompleteMemoryBlock(MemoryBlock* Block, const POLICY_INPUTS* Inputs);
void CompleteArrayBlock(ArrayBlock* Block, const POLICY_INPUTS* Inputs);
