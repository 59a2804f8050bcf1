/*
 * Stores the services pointer in MM7 before anything else runs, then hands control to the policy
 * installation, whose status becomes the image's result.
 */
#include "PeimEntry.h"

#include "ServicesPointer.h"

extern "C" EFI_STATUS EFIAPI PeimEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                            CONST_EFI_PEI_SERVICES PeiServices) {
  InitServicesPointer(FileHandle, PeiServices);
  return InstallMemoryInitPolicy(FileHandle, PeiServices);
}

EFI_STATUS InitServicesPointer(EFI_PEI_FILE_HANDLE FileHandle, CONST_EFI_PEI_SERVICES PeiServices) {
  (void)FileHandle;
  SetServicesPointer((UINT64)(UINTN)PeiServices);
  return EFI_SUCCESS;
}
