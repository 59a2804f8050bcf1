#include "PolicyBlocks.h"

// The frequency and both S3 restore words must be in Inputs before this call, because they are
// copied now and the completing pass does not revisit them. A repeated fill leaves Word20 and
// Dword42 as they are.
void FillMemoryBlock(MemoryBlock* Block, const POLICY_INPUTS* Inputs) {
  FillFields<MemoryFields>(Block, Inputs);
}

// Both stores are constants, so nothing is read from Inputs. In memory order, 0x03FF becomes FF 03
// at 0x20, and 2000000 (0x001E8480) becomes 80 84 1E 00 at 0x42.
void CompleteMemoryBlock(MemoryBlock* Block, const POLICY_INPUTS* Inputs) {
  CompleteFields<MemoryFields>(Block, Inputs);
}
