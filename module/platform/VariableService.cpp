#include "VariableService.h"

namespace {
// 3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA
const EFI_GUID ReadOnlyVariablePpiGuid = {
    0x3CDC90C6, 0x13FB, 0x4A75, {0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA}};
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
