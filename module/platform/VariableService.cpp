/*
 * Turns one LocatePpi call into a usable pointer or null: Ppi starts as null, and an error status
 * discards whatever was delivered.
 */
#include "VariableService.h"

namespace {
const EFI_GUID ReadOnlyVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
}  // namespace

const EFI_PEI_READ_ONLY_VARIABLE_PPI* LocateVariableService(CONST_EFI_PEI_SERVICES PeiServices) {
  void* Ppi = nullptr;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &ReadOnlyVariablePpiGuid, 0, nullptr, &Ppi);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return static_cast<const EFI_PEI_READ_ONLY_VARIABLE_PPI*>(Ppi);
}
