/*
 * Reads two variables under one vendor GUID: one into a fixed pair of words, the other through a
 * size probe, a pool allocation and a second read.
 */
#include "S3Restore.h"

#include "../platform/VariableService.h"
#include "../policy/Policy.h"

namespace {
const EFI_GUID S3VariableGuid = S3_VARIABLE_GUID;
const CHAR16 S3RestoreDataName[] = u"S3RestoreDataVariable";
const CHAR16 MrcS3RestoreName[] = u"MrcS3RestoreVariable";
}  // namespace

void ReadS3RestoreData(CONST_EFI_PEI_SERVICES PeiServices,
                       const EFI_PEI_READ_ONLY_VARIABLE_PPI* Variables, S3_RESTORE_WORDS* Words) {
  *Words = {0, 0};
  UINTN DataSize = sizeof *Words;
  EFI_STATUS Status =
      ReadVariable(PeiServices, Variables, S3RestoreDataName, &S3VariableGuid, &DataSize, Words);
  // Clears again so that a failed read cannot leave partial data in Words.
  if (EFI_ERROR(Status)) {
    *Words = {0, 0};
  }
}

void* ReadMrcS3RestoreData(CONST_EFI_PEI_SERVICES PeiServices,
                           const EFI_PEI_READ_ONLY_VARIABLE_PPI* Variables) {
  // Size 0 makes the first call a probe: a too-small answer brings the needed length back in
  // DataSize, which then sizes both the allocation and the second read.
  UINTN DataSize = 0;
  EFI_STATUS Status =
      ReadVariable(PeiServices, Variables, MrcS3RestoreName, &S3VariableGuid, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || DataSize == 0) {
    return nullptr;
  }
  void* Buffer = AllocateZeroedPool(DataSize);
  if (Buffer == nullptr) {
    return nullptr;
  }
  Status =
      ReadVariable(PeiServices, Variables, MrcS3RestoreName, &S3VariableGuid, &DataSize, Buffer);
  return EFI_ERROR(Status) ? nullptr : Buffer;
}
