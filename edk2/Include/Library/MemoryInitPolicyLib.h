/** @file
  Locating the memory-init policy and reaching its blocks as typed pointers: what a
  memory-init module needs instead of reading the header's 32-bit addresses itself.

  The blocks live in the pool of the PEI phase that installed the policy; each function
  returns NULL where the policy has no such block (its address is 0).
**/

#ifndef MEMORY_INIT_POLICY_LIB_H_
#define MEMORY_INIT_POLICY_LIB_H_

#include <Ppi/MemoryInitPolicy.h>

/**
  Locates the first instance of the memory-init policy PPI.

  @param[out] Policy  The policy, or NULL when none is installed.

  @retval EFI_SUCCESS    The policy is installed; *Policy points to it.
  @retval EFI_NOT_FOUND  No policy is installed (yet); *Policy is NULL.
**/
EFI_STATUS
EFIAPI
MemoryInitPolicyLocate (
  OUT CONST MEMORY_INIT_POLICY_PPI  **Policy
  );

/**
  Returns the policy's platform block, or NULL where it has none.
**/
CONST MEMORY_INIT_POLICY_PLATFORM_BLOCK *
EFIAPI
MemoryInitPolicyPlatformBlock (
  IN CONST MEMORY_INIT_POLICY_PPI  *Policy
  );

/**
  Returns the policy's mode block, or NULL where it has none.
**/
CONST MEMORY_INIT_POLICY_MODE_BLOCK *
EFIAPI
MemoryInitPolicyModeBlock (
  IN CONST MEMORY_INIT_POLICY_PPI  *Policy
  );

/**
  Returns the policy's memory block, or NULL where it has none.
**/
CONST MEMORY_INIT_POLICY_MEMORY_BLOCK *
EFIAPI
MemoryInitPolicyMemoryBlock (
  IN CONST MEMORY_INIT_POLICY_PPI  *Policy
  );

/**
  Returns the policy's array block, or NULL where it has none.
**/
CONST MEMORY_INIT_POLICY_ARRAY_BLOCK *
EFIAPI
MemoryInitPolicyArrayBlock (
  IN CONST MEMORY_INIT_POLICY_PPI  *Policy
  );

/**
  Returns the S3 restore buffer (the bytes of "MrcS3RestoreVariable"), or NULL where the
  policy has none. Its size is that variable's.
**/
CONST UINT8 *
EFIAPI
MemoryInitPolicyS3RestoreBuffer (
  IN CONST MEMORY_INIT_POLICY_PPI  *Policy
  );

#endif
