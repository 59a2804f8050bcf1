// The board mode: chosen from two GPIO straps, the board window and setup, reported to the
// board window and carried in the policy's mode block.
#pragma once

#include "../platform/PeiServices.h"
#include "../policy/PolicyRecords.h"

// Reads GPIO 16 (bit 0) and GPIO 64 (bit 1), reports the strap id at window offset 0xC5
// and returns it.
UINT8 ReadStrapId();

// Strap ids 0 and 1 are the mode; for 2 and 3, window byte 0x45 equal to 4 gives mode 0,
// otherwise "Setup" byte 402 from a read of its own. A failed read, or a "Setup" that
// does not reach byte 402, gives mode 4.
UINT8 SelectBoardMode(CONST_EFI_PEI_SERVICES PeiServices);

// Fills the mode block (when it exists) around the board-mode selection and reports the
// mode at window offset 0xC0.
void FillModeBlock(ModeBlock* Block, const UINT8* SetupData, CONST_EFI_PEI_SERVICES PeiServices);
