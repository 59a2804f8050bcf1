#include "SetupOptions.h"

#include "../platform/BaseMemory.h"
#include "../platform/PciConfigWindow.h"
#include "../platform/VariableService.h"

namespace {
const CHAR16 SetupName[] = u"Setup";
}  // namespace

UINTN ReadSetupVariable(CONST_EFI_PEI_SERVICES PeiServices,
                        const EFI_PEI_READ_ONLY_VARIABLE_PPI* Variables, UINT8* Buffer) {
  const EFI_GUID SetupGuid = SETUP_VARIABLE_GUID;
  ZeroMem(Buffer, SETUP_DATA_SIZE);
  UINTN DataSize = SETUP_DATA_SIZE;
  EFI_STATUS Status =
      ReadVariable(PeiServices, Variables, SetupName, &SetupGuid, &DataSize, Buffer);
  return Status == EFI_SUCCESS ? DataSize : 0;
}

UINT16 SelectMemoryFrequency(UINT8 Choice) {
  UINT32 Capability = PciConfigRead32(HOST_BRIDGE_BUS, HOST_BRIDGE_DEVICE, HOST_BRIDGE_FUNCTION,
                                      CAPABILITY_REGISTER);
  if (Choice == 0) {
    return RateByChoice[CapabilityChoice(Capability)];
  }
  return Choice <= CHOICE_TOP_RATE ? RateByChoice[Choice] : 0;
}
