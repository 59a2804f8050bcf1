#include "../board/BoardMode.h"
#include "../inputs/BoardTable.h"
#include "../inputs/S3Restore.h"
#include "../inputs/SetupOptions.h"
#include "../platform/BaseMemory.h"
#include "../platform/ExtendedCmos.h"
#include "../platform/VariableService.h"
#include "../policy/Policy.h"
#include "../policy/PolicyBlocks.h"
#include "../smx/SmxResetCheck.h"
#include "PeimEntry.h"

// The steps run once each, in this order, on every run. Only the writes into a policy that
// could not be allocated are left out, so the board sees the same accesses whatever the
// foundation answers.
EFI_STATUS InstallMemoryInitPolicy(EFI_PEI_FILE_HANDLE FileHandle,
                                   CONST_EFI_PEI_SERVICES PeiServices) {
  (void)FileHandle;
  const EFI_PEI_READ_ONLY_VARIABLE_PPI* Variables = LocateVariableService(PeiServices);
  UINT8 SetupData[SETUP_DATA_SIZE];
  UINTN SetupSize;
  ReadSetupVariable(PeiServices, Variables, SetupData, &SetupSize);

  POLICY_RECORDS Policy;
  bool Allocated = AllocatePolicy(&Policy);

  UINT8 BoardTable[BOARD_TABLE_SIZE];
  FindBoardTable(PeiServices, BoardTable);
  ClearExtendedCmosFlag();
  UINT16 MemoryFrequency = SelectMemoryFrequency(SetupData[SETUP_MEMORY_FREQUENCY]);
  S3_RESTORE_WORDS S3Restore = ReadS3RestoreData(PeiServices, Variables);
  const UINT8* Options04 = &SetupData[SETUP_ARRAY_OPTIONS_518];
  void* S3RestoreBuffer = ReadMrcS3RestoreData(PeiServices, Variables);

  // Without every record there is no policy: nothing is written through a null pointer
  // and nothing is installed, but the board mode is still chosen and reported.
  if (Allocated) {
    StartPolicyHeader(Policy.Header);
    FillPlatformBlock(Policy.Platform, BoardTable);
  }
  FillModeBlock(Policy.Mode, SetupData, PeiServices);
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Allocated) {
    FillMemoryBlock(Policy.Memory, MemoryFrequency, SetupData, S3Restore);
    FillArrayBlock(Policy.Array, SetupData);
    CompleteBlocks(Policy.Memory, Policy.Array, Options04);
    CompletePolicyHeader(Policy.Header, S3RestoreBuffer);
    Status = PublishPolicy(PeiServices, Policy.Descriptor, Policy.Header);
  }
  SmxResetCheck(PeiServices);
  return Status;
}
