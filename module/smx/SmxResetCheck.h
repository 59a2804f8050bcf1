// The safer-mode (SMX) reset check that runs after the policy is installed: on one
// processor signature it may write 0 to MSR 0x2E6.
#pragma once

#include "../platform/PeiServices.h"

// Runs CPUID leaf 1; on signature 0x000206A6 (after mask 0x0FFF0FFF) with bit 5 of register
// 0xA2 of the LPC bridge set, reads the SMX flag (CPUID ECX bit 6) and the
// extended CMOS flag (byte 0x3E bit 2) and hands them to ConditionalMsr2E6Clear.
void SmxResetCheck(CONST_EFI_PEI_SERVICES PeiServices);

// With both flags 1, writes 0 to MSR 0x2E6 unless the TPM reports its establishment.
void ConditionalMsr2E6Clear(CONST_EFI_PEI_SERVICES PeiServices, UINT8 SmxFlag, UINT8 CmosFlag);

// Polls TPM_ACCESS up to 750 times, 1000 microseconds apart. TRUE when a valid reading has
// tpmEstablishment clear; FALSE for a set bit, no TPM (0xFF) or no valid reading.
BOOLEAN TpmEstablishmentAsserted(CONST_EFI_PEI_SERVICES PeiServices);
