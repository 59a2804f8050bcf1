// A guest image that runs one of the module's primitives, chosen by the variable "Probe",
// so that cases the module's own callers never reach (a 0-microsecond stall, GPIO numbers
// at the bank edges, a null CPUID record) run as IA-32 code on the emulated board.
#include "../../../module/board/Gpio.h"
#include "../../../module/platform/AcpiTimerStall.h"
#include "../../../module/platform/Cpu.h"
#include "../../../module/platform/ExtendedCmos.h"
#include "../../../module/platform/VariableService.h"
#include "../../support/ProbeProtocol.h"

namespace {
const EFI_GUID ProbeGuid = PRIMITIVE_PROBE_GUID;
const CHAR16 ProbeName[] = u"Probe";
}  // namespace

extern "C" EFI_STATUS EFIAPI PeimEntryPoint(EFI_PEI_FILE_HANDLE,
                                            CONST_EFI_PEI_SERVICES PeiServices) {
  PrimitiveProbeRequest Request = {0, {0, 0, 0}};
  UINTN Size = sizeof Request;
  ReadVariable(PeiServices, LocateVariableService(PeiServices), ProbeName, &ProbeGuid, &Size,
               &Request);
  switch (Request.Operation) {
    case kProbeStall:
      return AcpiTimerStall(PeiServices, Request.Argument[0]);
    case kProbeGpioLevel:
      return GpioGetLevel((UINT8)Request.Argument[0]);
    case kProbeCmosRead:
      return CmosRead(EXTENDED_CMOS_INDEX_PORT, EXTENDED_CMOS_DATA_PORT,
                      (UINT8)Request.Argument[0]);
    case kProbeCpuid: {
      CPUID_REGISTERS Registers = {0, 0, 0, 0};
      ReadCpuid(Request.Argument[0], Request.Argument[1] != 0 ? &Registers : nullptr);
      return Registers.Eax;
    }
    case kProbeWriteMsr:
      WriteMsr(Request.Argument[0], Request.Argument[1], Request.Argument[2]);
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}
