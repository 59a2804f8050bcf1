// A guest image that runs one of the module's primitives, chosen by the variable "Probe",
// so that cases the module's own callers never reach (a 0-microsecond stall, GPIO numbers
// at the bank edges, a null CPUID record) run as IA-32 code on the emulated board.
#include "../../../module/board/Gpio.h"
#include "../../../module/platform/AcpiTimerStall.h"
#include "../../../module/platform/Cpu.h"
#include "../../../module/platform/ExtendedCmos.h"
#include "../../../module/platform/VariableService.h"

namespace {
// 6C4B5D02-3F1E-4A7B-9C3D-2E1F0A9B8C7D
const EFI_GUID ProbeGuid = {0x6C4B5D02, 0x3F1E, 0x4A7B, {0x9C, 0x3D, 0x2E, 0x1F, 0x0A, 0x9B, 0x8C, 0x7D}};
const CHAR16 ProbeName[] = u"Probe";

enum PROBE_OPERATION : UINT32 {
  PROBE_STALL = 1,        // AcpiTimerStall(Argument0)
  PROBE_GPIO_LEVEL = 2,   // returns GpioGetLevel(Argument0)
  PROBE_CMOS_READ = 3,    // returns CmosRead(0x72, 0x73, Argument0)
  PROBE_CPUID = 4,        // ReadCpuid(Argument0, Argument1 ? record : null); returns EAX or 0
  PROBE_WRITE_MSR = 5,    // WriteMsr(Argument0, Argument1, Argument2)
};

struct PROBE_REQUEST {
  UINT32 Operation;
  UINT32 Argument[3];
};
}  // namespace

extern "C" EFI_STATUS EFIAPI PeimEntryPoint(EFI_PEI_FILE_HANDLE, CONST_EFI_PEI_SERVICES PeiServices) {
  PROBE_REQUEST Request = {0, {0, 0, 0}};
  UINTN Size = sizeof Request;
  ReadVariable(PeiServices, LocateVariableService(PeiServices), ProbeName, &ProbeGuid, &Size,
               &Request);
  switch (Request.Operation) {
    case PROBE_STALL:
      return AcpiTimerStall(PeiServices, Request.Argument[0]);
    case PROBE_GPIO_LEVEL:
      return GpioGetLevel((UINT8)Request.Argument[0]);
    case PROBE_CMOS_READ:
      return CmosRead(EXTENDED_CMOS_INDEX_PORT, EXTENDED_CMOS_DATA_PORT, (UINT8)Request.Argument[0]);
    case PROBE_CPUID: {
      CPUID_REGISTERS Registers = {0, 0, 0, 0};
      ReadCpuid(Request.Argument[0], Request.Argument[1] != 0 ? &Registers : nullptr);
      return Registers.Eax;
    }
    case PROBE_WRITE_MSR:
      WriteMsr(Request.Argument[0], Request.Argument[1], Request.Argument[2]);
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}
