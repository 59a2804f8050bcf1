#include "../board/BoardMode.h"
#include "../inputs/BoardTable.h"
#include "../inputs/S3Restore.h"
#include "../inputs/SetupOptions.h"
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
  ReadSetupVariable(PeiServices, Variables, SetupData);

  POLICY_RECORDS Policy;
  bool Allocated = AllocatePolicy(&Policy);

  POLICY_INPUTS Inputs;
  Inputs.SetupData = SetupData;
  FindBoardTable(PeiServices, Inputs.BoardTable);
  ClearExtendedCmosFlag();
  Inputs.MemoryFrequency = SelectMemoryFrequency(SetupData[SETUP_MEMORY_FREQUENCY]);
  ReadS3RestoreData(PeiServices, Variables, &Inputs.S3Restore);
  void* S3RestoreBuffer = ReadMrcS3RestoreData(PeiServices, Variables);

  // Without every record there is no policy: nothing is written through a null pointer
  // and nothing is installed, but the board mode is still chosen and reported.
  if (Allocated) {
    StartPolicyHeader(Policy.Header());
    FillPlatformBlock(Policy.Platform(), &Inputs);
  }
  FillModeBlock(Policy.Mode(), SetupData, PeiServices);
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Allocated) {
    FillMemoryBlock(Policy.Memory(), &Inputs);
    FillArrayBlock(Policy.Array(), &Inputs);
    CompleteMemoryBlock(Policy.Memory(), &Inputs);
    CompleteArrayBlock(Policy.Array(), &Inputs);
    CompletePolicyHeader(Policy.Header(), S3RestoreBuffer);
    Status = PublishPolicy(PeiServices, Policy.Descriptor(), Policy.Header());
  }
  SmxResetCheck(PeiServices);
  return Status;
}
