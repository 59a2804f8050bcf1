// The read-only variable PPI of the PI form, which current PEI foundations install. It has
// the older form's statuses; each member takes the PPI itself first instead of PeiServices.
#pragma once

#include "../module/platform/PeiServices.h"

// 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4
#define EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID                                       \
  {                                                                                \
    0x2AB86EF5, 0xECB5, 0x4134, { 0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4 } \
  }

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_VARIABLE2)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                                  const CHAR16* VariableName,
                                                  const EFI_GUID* VendorGuid, UINT32* Attributes,
                                                  UINTN* DataSize, void* Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_NEXT_VARIABLE_NAME2)(
    const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, UINTN* VariableNameSize, CHAR16* VariableName,
    EFI_GUID* VendorGuid);

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};

PEI_FIELD_AT(EFI_PEI_READ_ONLY_VARIABLE2_PPI, GetVariable, 0x00);
PEI_FIELD_AT(EFI_PEI_READ_ONLY_VARIABLE2_PPI, NextVariableName, 0x04);
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 8, "EFI_PEI_READ_ONLY_VARIABLE2_PPI size");
