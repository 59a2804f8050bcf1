#include "PolicyBlocks.h"

// Inputs->SetupData must already point to the setup bytes, since the option rows read through it
// unchecked. Word2D shows the byte order: 100 is stored as 64 00 at 0x2D and 0x2E.
void FillArrayBlock(ArrayBlock* Block, const POLICY_INPUTS* Inputs) {
  FillFields<ArrayFields>(Block, Inputs);
}

// Copies Options04 with one 32-bit store and reads SetupData again at this moment, so that pointer
// must stay valid until completion.
void CompleteArrayBlock(ArrayBlock* Block, const POLICY_INPUTS* Inputs) {
  CompleteFields<ArrayFields>(Block, Inputs);
}
