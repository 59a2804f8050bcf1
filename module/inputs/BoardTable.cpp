/*
 * Walks the HOB list from its start to the first GUID-extension HOB with the board-table name and
 * copies up to four payload bytes into the caller's buffer. The buffer is cleared beforehand, so
 * every early return leaves zeros.
 */
#include "BoardTable.h"

#include "../platform/BaseMemory.h"

namespace {
const EFI_GUID BoardTableHobGuid = BOARD_TABLE_HOB_GUID;

// Compares two GUIDs as two 64-bit halves, the second only when the first are equal.
bool GuidEqual(const EFI_GUID* A, const EFI_GUID* B) {
  const UINT8* ABytes = reinterpret_cast<const UINT8*>(A);
  const UINT8* BBytes = reinterpret_cast<const UINT8*>(B);
  return ReadUnaligned<UINT64>(ABytes) == ReadUnaligned<UINT64>(BBytes) &&
         ReadUnaligned<UINT64>(ABytes + 8) == ReadUnaligned<UINT64>(BBytes + 8);
}

// Returns the first GUID-extension HOB named BoardTableHobGuid, or null.
const EFI_HOB_GUID_TYPE* FindBoardTableHob(const UINT8* Hob) {
  for (;;) {
    const EFI_HOB_GENERIC_HEADER* Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
        Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return nullptr;
    }
    const EFI_HOB_GUID_TYPE* GuidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        GuidEqual(&GuidHob->Name, &BoardTableHobGuid)) {
      return GuidHob;
    }
    // HobLength counts the header as well, so adding it lands on the next HOB; the length check
    // above makes each step at least 8 bytes.
    Hob += Header->HobLength;
  }
}
}  // namespace

void FindBoardTable(CONST_EFI_PEI_SERVICES PeiServices, UINT8* BoardTable) {
  WriteUnaligned<UINT32>(BoardTable, 0);
  void* HobList = nullptr;
  if (EFI_ERROR((*PeiServices)->GetHobList(PeiServices, &HobList)) || HobList == nullptr) {
    return;
  }
  const EFI_HOB_GUID_TYPE* Hob = FindBoardTableHob(static_cast<const UINT8*>(HobList));
  if (Hob == nullptr) {
    return;
  }
  const UINT8* Data = reinterpret_cast<const UINT8*>(Hob + 1);
  // Cannot wrap below zero, since a HOB is returned only when its length covers the 24-byte header
  // and name. A length of 26 gives 2: two bytes are copied and the last two stay 0.
  UINTN Available = Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  for (UINTN Index = 0; Index < BOARD_TABLE_SIZE && Index < Available; Index++) {
    BoardTable[Index] = Data[Index];
  }
}
