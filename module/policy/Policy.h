// The policy's records in pool memory: allocation, the header, and installation as a PPI.
#pragma once

#include "../platform/PeiServices.h"
#include "PolicyRecords.h"

// The records of one policy, in allocation order.
enum POLICY_RECORD : UINT8 {
  POLICY_HEADER,
  POLICY_PLATFORM_BLOCK,
  POLICY_MODE_BLOCK,
  POLICY_MEMORY_BLOCK,
  POLICY_ARRAY_BLOCK,
  POLICY_DESCRIPTOR,
  POLICY_RECORD_COUNT
};

// Every record of one policy, kept by allocation order and read by name through the
// accessors. A pointer is null when its allocation failed.
struct POLICY_RECORDS {
  void* Record[POLICY_RECORD_COUNT];

  MemoryInitPolicyPpi* Header() const {
    return static_cast<MemoryInitPolicyPpi*>(Record[POLICY_HEADER]);
  }
  PlatformBlock* Platform() const {
    return static_cast<PlatformBlock*>(Record[POLICY_PLATFORM_BLOCK]);
  }
  ModeBlock* Mode() const { return static_cast<ModeBlock*>(Record[POLICY_MODE_BLOCK]); }
  MemoryBlock* Memory() const { return static_cast<MemoryBlock*>(Record[POLICY_MEMORY_BLOCK]); }
  ArrayBlock* Array() const { return static_cast<ArrayBlock*>(Record[POLICY_ARRAY_BLOCK]); }
  EFI_PEI_PPI_DESCRIPTOR* Descriptor() const {
    return static_cast<EFI_PEI_PPI_DESCRIPTOR*>(Record[POLICY_DESCRIPTOR]);
  }
};
static_assert(sizeof(POLICY_RECORDS) == POLICY_RECORD_COUNT * sizeof(void*), "POLICY_RECORDS");

// Size bytes of pool memory, all 0, or null when AllocatePool fails or delivers no buffer.
// Takes PeiServices from the services-pointer slot.
void* AllocateZeroedPool(UINT32 Size);

// Allocates the header, the four blocks and the descriptor in that order, storing each
// block's pointer in the header before the next request. Returns true when all six exist.
bool AllocatePolicy(POLICY_RECORDS* Records);

// Writes the header's first byte.
void StartPolicyHeader(MemoryInitPolicyPpi* Header);

// Writes the S3 restore buffer pointer (or null) and the header's two closing bytes.
void CompletePolicyHeader(MemoryInitPolicyPpi* Header, const void* S3RestoreBuffer);

// Fills the descriptor for the header and installs it; returns InstallPpi's status unchanged.
EFI_STATUS PublishPolicy(CONST_EFI_PEI_SERVICES PeiServices, EFI_PEI_PPI_DESCRIPTOR* Descriptor,
                         MemoryInitPolicyPpi* Header);
