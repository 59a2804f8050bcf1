#include "Policy.h"

#include "../entry/ServicesPointer.h"
#include "../platform/BaseMemory.h"

namespace {
const EFI_GUID MemoryInitPolicyPpiGuid = MEMORY_INIT_POLICY_PPI_GUID;

constexpr UINT8 POLICY_BYTE00 = 0x19;
constexpr UINT8 POLICY_BYTE15 = 0xB4;
constexpr UINT8 POLICY_BYTE16 = 0x01;

UINT32 PointerValue(const void* Pointer) { return (UINT32)(UINTN)Pointer; }

// Allocates one zero-filled record of type T.
template <typename T>
T* AllocateRecord() {
  return static_cast<T*>(AllocateZeroedPool(sizeof(T)));
}

// Allocates a block and stores its pointer in the header field Field, when there is a header.
template <typename T>
T* AllocateBlock(MemoryInitPolicyPpi* Header, UINT32 MemoryInitPolicyPpi::*Field) {
  T* Block = AllocateRecord<T>();
  if (Header != nullptr) {
    Header->*Field = PointerValue(Block);
  }
  return Block;
}
}  // namespace

void* AllocateZeroedPool(UINT32 Size) {
  CONST_EFI_PEI_SERVICES PeiServices = (CONST_EFI_PEI_SERVICES)(UINTN)GetServicesPointer();
  void* Buffer = nullptr;
  EFI_STATUS Status = (*PeiServices)->AllocatePool(PeiServices, Size, &Buffer);
  if (EFI_ERROR(Status) || Buffer == nullptr) {
    return nullptr;
  }
  ZeroMem(Buffer, Size);
  return Buffer;
}

bool AllocatePolicy(POLICY_RECORDS* Records) {
  MemoryInitPolicyPpi* Header = AllocateRecord<MemoryInitPolicyPpi>();
  Records->Header = Header;
  Records->Platform = AllocateBlock<PlatformBlock>(Header, &MemoryInitPolicyPpi::Platform);
  Records->Mode = AllocateBlock<ModeBlock>(Header, &MemoryInitPolicyPpi::Mode);
  Records->Memory = AllocateBlock<MemoryBlock>(Header, &MemoryInitPolicyPpi::Memory);
  Records->Array = AllocateBlock<ArrayBlock>(Header, &MemoryInitPolicyPpi::Array);
  Records->Descriptor = AllocateRecord<EFI_PEI_PPI_DESCRIPTOR>();
  return Header != nullptr && Records->Platform != nullptr && Records->Mode != nullptr &&
         Records->Memory != nullptr && Records->Array != nullptr &&
         Records->Descriptor != nullptr;
}

void StartPolicyHeader(MemoryInitPolicyPpi* Header) { Header->Byte00 = POLICY_BYTE00; }

void CompletePolicyHeader(MemoryInitPolicyPpi* Header, const void* S3RestoreBuffer) {
  Header->S3RestoreBuffer = PointerValue(S3RestoreBuffer);
  Header->Byte15 = POLICY_BYTE15;
  Header->Byte16 = POLICY_BYTE16;
}

EFI_STATUS PublishPolicy(CONST_EFI_PEI_SERVICES PeiServices, EFI_PEI_PPI_DESCRIPTOR* Descriptor,
                         MemoryInitPolicyPpi* Header) {
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = &MemoryInitPolicyPpiGuid;
  Descriptor->Ppi = Header;
  return (*PeiServices)->InstallPpi(PeiServices, Descriptor);
}
