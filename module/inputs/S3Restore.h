// The two S3-resume inputs: "S3RestoreDataVariable" (two 32-bit words) and
// "MrcS3RestoreVariable" (any length, handed on in a pool buffer).
#pragma once

#include "../platform/PeiServices.h"

struct S3_RESTORE_WORDS {
  UINT32 Low;   // bytes 0 to 3 of the variable
  UINT32 High;  // bytes 4 to 7
};

// Reads the 8 bytes of "S3RestoreDataVariable" into Words; both words are 0 when the read
// fails, and bytes a shorter variable does not supply are 0.
void ReadS3RestoreData(CONST_EFI_PEI_SERVICES PeiServices,
                       const EFI_PEI_READ_ONLY_VARIABLE_PPI* Variables, S3_RESTORE_WORDS* Words);

// Probes the size of "MrcS3RestoreVariable", then reads it into a zero-filled pool buffer of
// exactly that size. Returns the buffer, or null when the probe does not report
// EFI_BUFFER_TOO_SMALL with a nonzero size, the allocation fails or the read fails.
void* ReadMrcS3RestoreData(CONST_EFI_PEI_SERVICES PeiServices,
                           const EFI_PEI_READ_ONLY_VARIABLE_PPI* Variables);
