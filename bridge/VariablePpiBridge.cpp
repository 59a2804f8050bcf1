// The variable-PPI bridge: installs the older read-only variable PPI, whose members forward
// every call to the PI read-only variable PPI with the arguments and the status unchanged.
// The file's dependency expression waits for the PI PPI.
//
// The image has no writable data, so the older PPI's members cannot keep the PI PPI's
// address: each call locates it again through the PeiServices it is given. That also follows
// the PI PPI should its producer reinstall it elsewhere.
#include "ReadOnlyVariable2Ppi.h"

namespace {

const EFI_GUID ReadOnlyVariable2PpiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
const EFI_GUID ReadOnlyVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;

// Locates the PI PPI (instance 0) into *Variables. Returns LocatePpi's error, EFI_NOT_FOUND
// when it delivered no pointer, otherwise EFI_SUCCESS.
EFI_STATUS LocateVariable2(CONST_EFI_PEI_SERVICES PeiServices,
                           const EFI_PEI_READ_ONLY_VARIABLE2_PPI** Variables) {
  void* Ppi = nullptr;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &ReadOnlyVariable2PpiGuid, 0, nullptr, &Ppi);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Ppi == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Ppi);
  return EFI_SUCCESS;
}

// GetVariable of the older PPI: the PI PPI's GetVariable, or the error of locating it.
EFI_STATUS EFIAPI BridgeGetVariable(CONST_EFI_PEI_SERVICES PeiServices, const CHAR16* VariableName,
                                    const EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                                    void* Data) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables = nullptr;
  EFI_STATUS Status = LocateVariable2(PeiServices, &Variables);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Variables->GetVariable(Variables, VariableName, VendorGuid, Attributes, DataSize, Data);
}

// GetNextVariableName of the older PPI: the PI PPI's NextVariableName, or the error of
// locating it.
EFI_STATUS EFIAPI BridgeGetNextVariableName(CONST_EFI_PEI_SERVICES PeiServices,
                                            UINTN* VariableNameSize, CHAR16* VariableName,
                                            EFI_GUID* VendorGuid) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables = nullptr;
  EFI_STATUS Status = LocateVariable2(PeiServices, &Variables);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Variables->NextVariableName(Variables, VariableNameSize, VariableName, VendorGuid);
}

const EFI_PEI_READ_ONLY_VARIABLE_PPI ReadOnlyVariablePpi = {BridgeGetVariable,
                                                            BridgeGetNextVariableName};

// The foundation keeps the descriptor's address and only reads it; the descriptor type's
// Ppi member is not const, though nothing writes through it.
const EFI_PEI_PPI_DESCRIPTOR ReadOnlyVariablePpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &ReadOnlyVariablePpiGuid,
    const_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI*>(&ReadOnlyVariablePpi)};

}  // namespace

// Called once by the PEI dispatcher after the PI PPI is installed; returns InstallPpi's status.
extern "C" EFI_STATUS EFIAPI PeimEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                            CONST_EFI_PEI_SERVICES PeiServices) {
  (void)FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, &ReadOnlyVariablePpiList);
}
