#include "Policy.h"

#include "../entry/ServicesPointer.h"
#include "../platform/BaseMemory.h"

namespace {
const EFI_GUID MemoryInitPolicyPpiGuid = MEMORY_INIT_POLICY_PPI_GUID;

// Bytes of each record, in allocation order.
const UINT8 RecordSize[POLICY_RECORD_COUNT] = {
    sizeof(MemoryInitPolicyPpi), sizeof(PlatformBlock), sizeof(ModeBlock),
    sizeof(MemoryBlock),         sizeof(ArrayBlock),    sizeof(EFI_PEI_PPI_DESCRIPTOR)};

UINT32 PointerValue(const void* Pointer) { return (UINT32)(UINTN)Pointer; }

// Stores the pointer of block Index in its header field: the four block pointers lie one
// after another from offset 0x01, in allocation order.
void StoreBlockPointer(MemoryInitPolicyPpi* Header, UINTN Index, const void* Block) {
  // The memory block comes two after the platform block, so its pointer goes to 0x01 + 2 * 4 =
  // 0x09. These odd offsets are why the store is an unaligned one.
  WriteUnaligned(reinterpret_cast<UINT8*>(&Header->Platform) +
                     sizeof(UINT32) * (Index - POLICY_PLATFORM_BLOCK),
                 PointerValue(Block));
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
  bool Complete = true;
  for (UINTN Index = 0; Index < POLICY_RECORD_COUNT; Index++) {
    void* Record = AllocateZeroedPool(RecordSize[Index]);
    Records->Record[Index] = Record;
    if (Index >= POLICY_PLATFORM_BLOCK && Index <= POLICY_ARRAY_BLOCK) {
      MemoryInitPolicyPpi* Header = Records->Header();
      if (Header != nullptr) {
        StoreBlockPointer(Header, Index, Record);
      }
    }
    // One failure makes the result false for good, but the loop goes on, so each Record entry is
    // set, to null where its allocation failed.
    Complete = Complete && Record != nullptr;
  }
  return Complete;
}

void StartPolicyHeader(MemoryInitPolicyPpi* Header) { Header->Byte00 = POLICY_BYTE00; }

void CompletePolicyHeader(MemoryInitPolicyPpi* Header, const void* S3RestoreBuffer) {
  Header->S3RestoreBuffer = PointerValue(S3RestoreBuffer);
  Header->Byte15 = POLICY_BYTE15;
  Header->Byte16 = POLICY_BYTE16;
}

EFI_STATUS PublishPolicy(CONST_EFI_PEI_SERVICES PeiServices, EFI_PEI_PPI_DESCRIPTOR* Descriptor,
                         MemoryInitPolicyPpi* Header) {
  // The descriptor is a complete list by itself, hence the terminating flag.
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = &MemoryInitPolicyPpiGuid;
  Descriptor->Ppi = Header;
  return (*PeiServices)->InstallPpi(PeiServices, Descriptor);
}
