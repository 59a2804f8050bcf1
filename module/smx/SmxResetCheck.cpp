/*
 * Narrows down, step by step, whether MSR 0x2E6 gets written. The processor signature and a
 * chipset status bit come first, and a miss on either returns before CMOS or the TPM is touched.
 * The SMX and CMOS flags are then passed on, and only when both are set is the TPM polled.
 */
#include "SmxResetCheck.h"

#include "../platform/AcpiTimerStall.h"
#include "../platform/Cpu.h"
#include "../platform/ExtendedCmos.h"
#include "../platform/PciConfigWindow.h"

namespace {
constexpr UINT32 CPUID_VERSION_INFO = 1;
// Keeps the stepping in bits 0 to 3, so 0x000206A7 does not match.
constexpr UINT32 SIGNATURE_MASK = 0x0FFF0FFFu;
constexpr UINT32 SMX_RESET_SIGNATURE = 0x000206A6u;
constexpr UINT32 CPUID_ECX_SMX = 1u << 6;

constexpr UINT16 SMX_STATUS_BIT5 = 1u << 5;
constexpr UINT8 CMOS_SMX_FLAGS_OFFSET = 0x3E;
constexpr UINT8 CMOS_SMX_FLAG_BIT2 = 1u << 2;

constexpr UINT32 MSR_2E6 = 0x2E6;

constexpr UINT64 TPM_ACCESS_ADDRESS = 0xFED40000u;  // locality 0
constexpr UINT8 TPM_NOT_PRESENT = 0xFF;
constexpr UINT8 TPM_REG_VALID_STS = 0x80;
constexpr UINT8 TPM_ESTABLISHMENT = 0x01;
// With the interval below, the stalls add up to at most 750 ms.
constexpr UINT16 TPM_POLL_ATTEMPTS = 750;
constexpr UINT32 TPM_POLL_INTERVAL_US = 1000;
}  // namespace

void SmxResetCheck(CONST_EFI_PEI_SERVICES PeiServices) {
  CPUID_REGISTERS Cpuid;
  ReadCpuid(CPUID_VERSION_INFO, &Cpuid);
  if ((Cpuid.Eax & SIGNATURE_MASK) != SMX_RESET_SIGNATURE) {
    return;
  }
  if ((PciConfigRead16(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, SMX_STATUS_REGISTER) & SMX_STATUS_BIT5) ==
      0) {
    return;
  }
  UINT8 SmxFlag = (Cpuid.Ecx & CPUID_ECX_SMX) != 0 ? 1 : 0;
  UINT8 CmosFlag =
      (CmosRead(EXTENDED_CMOS_INDEX_PORT, EXTENDED_CMOS_DATA_PORT, CMOS_SMX_FLAGS_OFFSET) &
       CMOS_SMX_FLAG_BIT2) != 0
          ? 1
          : 0;
  ConditionalMsr2E6Clear(PeiServices, SmxFlag, CmosFlag);
}

void ConditionalMsr2E6Clear(CONST_EFI_PEI_SERVICES PeiServices, UINT8 SmxFlag, UINT8 CmosFlag) {
  if (SmxFlag == 0 || CmosFlag == 0) {
    return;
  }
  // A 0 also covers an absent TPM and a poll that ran out, so the write goes ahead then.
  if (TpmEstablishmentAsserted(PeiServices)) {
    return;
  }
  WriteMsr(MSR_2E6, 0, 0);
}

BOOLEAN TpmEstablishmentAsserted(CONST_EFI_PEI_SERVICES PeiServices) {
  for (UINT16 Attempts = TPM_POLL_ATTEMPTS; Attempts != 0; Attempts--) {
    const EFI_PEI_CPU_IO_PPI* CpuIo = (*PeiServices)->CpuIo;
    UINT8 Access = CpuIo->MemRead8(PeiServices, CpuIo, TPM_ACCESS_ADDRESS);
    if (Access == TPM_NOT_PRESENT) {
      return 0;
    }
    if ((Access & TPM_REG_VALID_STS) != 0) {
      // The bit is active low: 0x80 gives 1 and 0x81 gives 0.
      return (Access & TPM_ESTABLISHMENT) == 0 ? 1 : 0;
    }
    AcpiTimerStall(PeiServices, TPM_POLL_INTERVAL_US);
  }
  return 0;
}
