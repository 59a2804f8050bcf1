#include "SetupOptions.h"

#include "../platform/BaseMemory.h"
#include "../platform/PciConfigWindow.h"
#include "../platform/VariableService.h"

namespace {
const CHAR16 SetupName[] = u"Setup";

// Bits of the host bridge's memory-frequency capability register.
constexpr UINT32 CAPABILITY_RATE_MASK = 0x7;  // 4 is the highest rate, 7 the lowest
constexpr UINT32 CAPABILITY_RATE_LOWEST = 4;
constexpr UINT32 CAPABILITY_TOP_RATE = 0x8;

// Data rates by setup choice; choice 0 is filled in from the capability register.
constexpr UINT8 CHOICE_TOP_RATE = 5;
const UINT16 RateByChoice[CHOICE_TOP_RATE + 1] = {0, 1067, 1333, 1600, 1867, 2133};

// Index into RateByChoice for the capability register's bits 3:0.
UINT8 CapabilityChoice(UINT32 Capability) {
  if ((Capability & CAPABILITY_TOP_RATE) != 0) {
    return CHOICE_TOP_RATE;
  }
  UINT32 Rate = Capability & CAPABILITY_RATE_MASK;
  return Rate < CAPABILITY_RATE_LOWEST ? 0 : (UINT8)(CAPABILITY_RATE_LOWEST * 2 - Rate);
}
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
