#include "PolicyBlocks.h"

// Inputs->BoardTable must be filled before this call, since its bytes are copied here and not
// referenced later.
void FillPlatformBlock(PlatformBlock* Block, const POLICY_INPUTS* Inputs) {
  FillFields<PlatformFields>(Block, Inputs);
}
