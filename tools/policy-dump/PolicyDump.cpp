// The policy-dump PEIM: shipped beside the module to show, on a virtual machine, what the
// module installed. Its dependency is the policy PPI's GUID, so the foundation runs it only
// after the module has installed the policy. It locates the policy and writes what it finds to
// the debug console (port 0x402), one line per record:
//
//   POLICY header <byte 0x00><byte 0x15><byte 0x16> <"null" or "set": the pointer at 0x11>
//   POLICY platform <46 bytes>     POLICY mode <9 bytes>
//   POLICY memory <79 bytes>       POLICY array <100 bytes>
//   VARIABLE probe <status> <size>
//   VARIABLE read <status> <size> <bytes>
//   POLICY s3 <the S3 restore buffer's bytes>
//   POLICY end
//
// Bytes are lowercase hex without spaces, statuses and sizes 8 hex digits. A block whose
// pointer is 0 is written as "null"; a failed LocatePpi of the policy as "POLICY missing
// <status>" and nothing else. The header's pointer values are left out on purpose: they are
// pool addresses, which differ between one foundation and another (and the emulated board).
//
// The policy does not record the S3 restore buffer's length, so the dump asks the older
// read-only variable PPI (the bridge, where there is one) for "MrcS3RestoreVariable" the way
// the module does: a probe with DataSize 0, then, when it reports EFI_BUFFER_TOO_SMALL, a read
// of the size it gave into a pool buffer. The VARIABLE lines show both calls ("VARIABLE
// missing <status>" when the PPI is not there); the s3 line dumps that many bytes of the
// buffer ("null" for a null pointer, "unknown" when no size was found).
#include "../../module/platform/PeiServices.h"
#include "../../module/policy/PolicyRecords.h"
#include "DebugConsole.h"

namespace {

const EFI_GUID PolicyPpiGuid = MEMORY_INIT_POLICY_PPI_GUID;
const EFI_GUID ReadOnlyVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
const EFI_GUID S3VariableGuid = S3_VARIABLE_GUID;
const CHAR16 MrcS3RestoreName[] = u"MrcS3RestoreVariable";

// Writes "POLICY <Name> " then Size bytes at Address in hex, or "null" when Address is 0.
void WriteRecord(const char* Name, UINT32 Address, UINTN Size) {
  WriteText("POLICY ");
  WriteText(Name);
  WriteText(" ");
  if (Address == 0) {
    WriteText("null");
  } else {
    WriteBytes((const volatile UINT8*)(UINTN)Address, Size);
  }
  WriteText("\n");
}

void WriteCall(const char* Name, EFI_STATUS Status, UINTN Size) {
  WriteText("VARIABLE ");
  WriteText(Name);
  WriteText(" ");
  WriteHex(Status, 8);
  WriteText(" ");
  WriteHex(Size, 8);
}

// Probes and reads "MrcS3RestoreVariable" through the older variable PPI, writing the VARIABLE
// lines. Returns the variable's size, or 0 when none was found.
UINTN ReadMrcS3RestoreSize(CONST_EFI_PEI_SERVICES PeiServices) {
  void* Ppi = nullptr;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &ReadOnlyVariablePpiGuid, 0, nullptr, &Ppi);
  if (EFI_ERROR(Status) || Ppi == nullptr) {
    WriteText("VARIABLE missing ");
    WriteHex(Status, 8);
    WriteText("\n");
    return 0;
  }
  const EFI_PEI_READ_ONLY_VARIABLE_PPI* Variables =
      static_cast<const EFI_PEI_READ_ONLY_VARIABLE_PPI*>(Ppi);
  UINTN Size = 0;
  Status = Variables->GetVariable(PeiServices, MrcS3RestoreName, &S3VariableGuid, nullptr, &Size,
                                  nullptr);
  WriteCall("probe", Status, Size);
  WriteText("\n");
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return 0;
  }
  const UINTN Needed = Size;
  void* Buffer = nullptr;
  if (EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, Needed, &Buffer)) || Buffer == nullptr) {
    return 0;
  }
  Status = Variables->GetVariable(PeiServices, MrcS3RestoreName, &S3VariableGuid, nullptr, &Size,
                                  Buffer);
  WriteCall("read", Status, Size);
  WriteText(" ");
  WriteBytes(static_cast<const volatile UINT8*>(Buffer), Size <= Needed ? Size : Needed);
  WriteText("\n");
  return Needed;
}

}  // namespace

// Dumps the installed policy to the debug console. Always returns EFI_SUCCESS, so that the
// boot goes on whatever it found.
extern "C" EFI_STATUS EFIAPI PeimEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                            CONST_EFI_PEI_SERVICES PeiServices) {
  (void)FileHandle;
  void* Ppi = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &PolicyPpiGuid, 0, nullptr, &Ppi);
  if (EFI_ERROR(Status) || Ppi == nullptr) {
    WriteText("POLICY missing ");
    WriteHex(Status, 8);
    WriteText("\n");
    return EFI_SUCCESS;
  }
  const volatile MemoryInitPolicyPpi* Header = (const volatile MemoryInitPolicyPpi*)Ppi;
  WriteText("POLICY header ");
  WriteHex(Header->Byte00, 2);
  WriteHex(Header->Byte15, 2);
  WriteHex(Header->Byte16, 2);
  WriteText(Header->S3RestoreBuffer == 0 ? " null\n" : " set\n");
  WriteRecord("platform", Header->Platform, sizeof(PlatformBlock));
  WriteRecord("mode", Header->Mode, sizeof(ModeBlock));
  WriteRecord("memory", Header->Memory, sizeof(MemoryBlock));
  WriteRecord("array", Header->Array, sizeof(ArrayBlock));
  const UINTN S3Size = ReadMrcS3RestoreSize(PeiServices);
  if (Header->S3RestoreBuffer != 0 && S3Size == 0) {
    WriteText("POLICY s3 unknown\n");
  } else {
    WriteRecord("s3", Header->S3RestoreBuffer, S3Size);
  }
  WriteText("POLICY end\n");
  return EFI_SUCCESS;
}
