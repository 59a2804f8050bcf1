/** @file
  MemoryInitPolicyLib for PEIMs: the policy located through the PEI services, its blocks
  reached through the header's 32-bit addresses.
**/

#include <PiPei.h>
#include <Library/MemoryInitPolicyLib.h>
#include <Library/PeiServicesLib.h>

/**
  The address a record field holds as a pointer, or NULL for 0.
**/
STATIC
CONST VOID *
BlockAt (
  IN UINT32  Address
  )
{
  return (CONST VOID *)(UINTN)Address;
}

EFI_STATUS
EFIAPI
MemoryInitPolicyLocate (
  OUT CONST MEMORY_INIT_POLICY_PPI  **Policy
  )
{
  EFI_STATUS  Status;
  VOID        *Ppi;

  Status = PeiServicesLocatePpi (&gMemoryInitPolicyPpiGuid, 0, NULL, &Ppi);
  if (EFI_ERROR (Status)) {
    *Policy = NULL;
    return EFI_NOT_FOUND;
  }

  *Policy = (CONST MEMORY_INIT_POLICY_PPI *)Ppi;
  return EFI_SUCCESS;
}

CONST MEMORY_INIT_POLICY_PLATFORM_BLOCK *
EFIAPI
MemoryInitPolicyPlatformBlock (
  IN CONST MEMORY_INIT_POLICY_PPI  *Policy
  )
{
  return BlockAt (Policy->Platform);
}

CONST MEMORY_INIT_POLICY_MODE_BLOCK *
EFIAPI
MemoryInitPolicyModeBlock (
  IN CONST MEMORY_INIT_POLICY_PPI  *Policy
  )
{
  return BlockAt (Policy->Mode);
}

CONST MEMORY_INIT_POLICY_MEMORY_BLOCK *
EFIAPI
MemoryInitPolicyMemoryBlock (
  IN CONST MEMORY_INIT_POLICY_PPI  *Policy
  )
{
  return BlockAt (Policy->Memory);
}

CONST MEMORY_INIT_POLICY_ARRAY_BLOCK *
EFIAPI
MemoryInitPolicyArrayBlock (
  IN CONST MEMORY_INIT_POLICY_PPI  *Policy
  )
{
  return BlockAt (Policy->Array);
}

CONST UINT8 *
EFIAPI
MemoryInitPolicyS3RestoreBuffer (
  IN CONST MEMORY_INIT_POLICY_PPI  *Policy
  )
{
  return BlockAt (Policy->S3RestoreBuffer);
}
