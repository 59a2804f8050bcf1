// A consumer PEIM for the boot under a real PEI foundation. Its dependency is the policy
// PPI's GUID, so the foundation runs it only after the module has installed the policy. It
// locates the policy and writes what it finds to the debug console, one line per record:
//
//   POLICY header <byte 0x00><byte 0x15><byte 0x16> <"null" or "set": the pointer at 0x11>
//   POLICY platform <46 bytes>     POLICY mode <9 bytes>
//   POLICY memory <79 bytes>       POLICY array <100 bytes>
//   POLICY end
//
// Bytes are lowercase hex without spaces. A block whose pointer is 0 is written as "null";
// a failed LocatePpi as "POLICY missing <status>" and nothing else. The header's pointer
// values are left out on purpose: they are pool addresses, which differ between this
// foundation and the emulated board.
#include "../../../module/platform/PeiServices.h"
#include "../../../module/platform/PortIo.h"
#include "../../../module/policy/PolicyRecords.h"

namespace {

const EFI_GUID PolicyPpiGuid = MEMORY_INIT_POLICY_PPI_GUID;

// The debug console of the virtual machine: each byte written to this port is logged.
constexpr UINT16 DEBUG_CONSOLE_PORT = 0x402;

void WriteText(const char* Text) {
  for (; *Text != '\0'; Text++) {
    PortWrite8(DEBUG_CONSOLE_PORT, (UINT8)*Text);
  }
}

// Writes Value as Digits lowercase hex digits, most significant first.
void WriteHex(UINT32 Value, UINT8 Digits) {
  for (UINT8 Shift = (UINT8)(Digits * 4); Shift != 0;) {
    Shift = (UINT8)(Shift - 4);
    PortWrite8(DEBUG_CONSOLE_PORT, (UINT8)"0123456789abcdef"[(Value >> Shift) & 0xF]);
  }
}

// Writes "POLICY <Name> " then Size bytes at Address in hex, or "null" when Address is 0.
void WriteRecord(const char* Name, UINT32 Address, UINTN Size) {
  WriteText("POLICY ");
  WriteText(Name);
  WriteText(" ");
  if (Address == 0) {
    WriteText("null");
  } else {
    const volatile UINT8* Bytes = (const volatile UINT8*)(UINTN)Address;
    for (UINTN Index = 0; Index < Size; Index++) {
      WriteHex(Bytes[Index], 2);
    }
  }
  WriteText("\n");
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
  WriteText("POLICY end\n");
  return EFI_SUCCESS;
}
