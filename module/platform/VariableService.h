// The read-only variable service, located through the PEI services table.
#pragma once

#include "PeiServices.h"

// Locates the read-only variable PPI (instance 0, no descriptor). Returns null when
// LocatePpi fails or delivers no pointer, so no call is ever made through a null pointer.
const EFI_PEI_READ_ONLY_VARIABLE_PPI* LocateVariableService(CONST_EFI_PEI_SERVICES PeiServices);

// Reads a variable through Variables (attributes not requested). Without a variable
// service the read fails with EFI_NOT_FOUND and nothing is called. Always inline, so that
// a read adds only the service's own frame to the stack.
__attribute__((always_inline)) inline EFI_STATUS ReadVariable(
    CONST_EFI_PEI_SERVICES PeiServices, const EFI_PEI_READ_ONLY_VARIABLE_PPI* Variables,
    const CHAR16* Name, const EFI_GUID* VendorGuid, UINTN* DataSize, void* Data) {
  if (Variables == nullptr) {
    return EFI_NOT_FOUND;
  }
  return Variables->GetVariable(PeiServices, Name, VendorGuid, nullptr, DataSize, Data);
}
