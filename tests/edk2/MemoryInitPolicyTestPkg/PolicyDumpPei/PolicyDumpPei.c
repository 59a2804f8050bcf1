/** @file
  A consumer of the memory-init policy, built by EDK2 against MemoryInitPolicyPkg's header,
  which locates the policy and reaches its blocks through the package's MemoryInitPolicyLib.
  It writes to the debug console, one line each:

    POLICY <Record>.<Field> <value>   every field of every record, in offset order
    POLICY <Record> null              for a block whose pointer in the header is 0
    VARIABLE probe <status> <size>    its probe of "MrcS3RestoreVariable" (DataSize 0)
    VARIABLE read <status> <size> <bytes>
    POLICY S3RestoreBuffer <bytes>    the buffer's bytes, as many as the variable has
    POLICY end

  or "POLICY missing" when the policy is not there at the end of the PEI phase. A value is
  lowercase hex: a number with two digits per byte of its field (a pointer too), an array as
  its bytes in memory order. Statuses and sizes are 8 hex digits.

  It waits for the PI read-only variable PPI, which it reads the S3 variable's size with,
  and is listed after MemoryInitPolicyPei: the policy is there when it runs. If not, it looks
  again at the end of the PEI phase, so that a missing policy is reported, not left unsaid.
**/

#include <PiPei.h>
#include <Library/IoLib.h>
#include <Library/MemoryInitPolicyLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/MemoryInitPolicy.h>

#define DEBUG_CONSOLE_PORT  0x402

STATIC CONST CHAR16  mMrcS3RestoreName[] = L"MrcS3RestoreVariable";

/**
  Writes Text to the debug console.
**/
STATIC
VOID
WriteText (
  IN CONST CHAR8  *Text
  )
{
  for ( ; *Text != '\0'; Text++) {
    IoWrite8 (DEBUG_CONSOLE_PORT, (UINT8)*Text);
  }
}

/**
  Writes the low Digits hex digits of Value, lowercase.
**/
STATIC
VOID
WriteHex (
  IN UINT32  Value,
  IN UINTN   Digits
  )
{
  STATIC CONST CHAR8  HexDigits[] = "0123456789abcdef";

  while (Digits > 0) {
    Digits--;
    IoWrite8 (DEBUG_CONSOLE_PORT, (UINT8)HexDigits[(Value >> (4 * Digits)) & 0xF]);
  }
}

/**
  Writes Size bytes at Bytes in memory order, two hex digits each.
**/
STATIC
VOID
WriteBytes (
  IN CONST UINT8  *Bytes,
  IN UINTN        Size
  )
{
  UINTN  Index;

  for (Index = 0; Index < Size; Index++) {
    WriteHex (Bytes[Index], 2);
  }
}

/**
  Writes "POLICY <Record>.<Field> " and the field's value: a number of Size bytes read
  little-endian, or, for an array, its bytes in memory order.
**/
STATIC
VOID
WriteField (
  IN CONST CHAR8  *Record,
  IN CONST CHAR8  *Field,
  IN CONST UINT8  *Bytes,
  IN UINTN        Size,
  IN BOOLEAN      Array
  )
{
  UINTN  Index;

  WriteText ("POLICY ");
  WriteText (Record);
  WriteText (".");
  WriteText (Field);
  WriteText (" ");
  if (Array) {
    WriteBytes (Bytes, Size);
  } else {
    for (Index = Size; Index > 0; Index--) {
      WriteHex (Bytes[Index - 1], 2);
    }
  }

  WriteText ("\n");
}

#define DUMP_FIELD(Offset, Type, Name) \
  WriteField (RecordName, #Name, (CONST UINT8 *)&Record->Name, sizeof (Type), FALSE);
#define DUMP_ARRAY(Offset, Type, Name, Count) \
  WriteField (RecordName, #Name, (CONST UINT8 *)Record->Name, sizeof (Type) * (Count), TRUE);
#define DUMP_POINTER(Offset, Name) \
  WriteField (RecordName, #Name, (CONST UINT8 *)&Record->Name, sizeof (UINT32), FALSE);

//
// One function per record that writes each of its fields, from the header's field list.
//
#define DUMP_RECORD_FUNCTION(Function, Type, Name)        \
  STATIC VOID Function (IN CONST Type *Record) {           \
    CONST CHAR8  *RecordName = Name;                       \
    Type##_FIELDS (DUMP_FIELD, DUMP_ARRAY, DUMP_POINTER)   \
  }

DUMP_RECORD_FUNCTION (DumpHeader, MEMORY_INIT_POLICY_PPI, "MemoryInitPolicyPpi")
DUMP_RECORD_FUNCTION (DumpPlatformBlock, MEMORY_INIT_POLICY_PLATFORM_BLOCK, "PlatformBlock")
DUMP_RECORD_FUNCTION (DumpModeBlock, MEMORY_INIT_POLICY_MODE_BLOCK, "ModeBlock")
DUMP_RECORD_FUNCTION (DumpMemoryBlock, MEMORY_INIT_POLICY_MEMORY_BLOCK, "MemoryBlock")
DUMP_RECORD_FUNCTION (DumpArrayBlock, MEMORY_INIT_POLICY_ARRAY_BLOCK, "ArrayBlock")

/**
  Writes "VARIABLE <Call> <Status> <Size>", without the end of the line.
**/
STATIC
VOID
WriteVariableCall (
  IN CONST CHAR8  *Call,
  IN EFI_STATUS   Status,
  IN UINTN        Size
  )
{
  WriteText ("VARIABLE ");
  WriteText (Call);
  WriteText (" ");
  WriteHex ((UINT32)Status, 8);
  WriteText (" ");
  WriteHex ((UINT32)Size, 8);
}

/**
  Reads "MrcS3RestoreVariable" into Buffer (NULL with *Size 0 for a probe). Returns
  GetVariable's status, and the variable's size in *Size.
**/
STATIC
EFI_STATUS
GetMrcS3Restore (
  IN     EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables,
  IN OUT UINTN                            *Size,
  OUT    VOID                             *Buffer
  )
{
  return Variables->GetVariable (
                      Variables,
                      mMrcS3RestoreName,
                      &gMemoryInitS3RestoreVariableGuid,
                      NULL,
                      Size,
                      Buffer
                      );
}

/**
  Probes "MrcS3RestoreVariable" with DataSize 0 and, when that reports EFI_BUFFER_TOO_SMALL,
  reads it, writing the VARIABLE lines. Returns the variable's size, or 0 when there is none.
**/
STATIC
UINTN
MrcS3RestoreSize (
  VOID
  )
{
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables;
  EFI_STATUS                       Status;
  UINTN                            Size;
  UINTN                            Needed;
  VOID                             *Buffer;

  Status = PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, (VOID **)&Variables);
  if (EFI_ERROR (Status)) {
    WriteText ("VARIABLE missing ");
    WriteHex ((UINT32)Status, 8);
    WriteText ("\n");
    return 0;
  }

  Size   = 0;
  Status = GetMrcS3Restore (Variables, &Size, NULL);
  WriteVariableCall ("probe", Status, Size);
  WriteText ("\n");
  if ((Status != EFI_BUFFER_TOO_SMALL) || (Size == 0)) {
    return 0;
  }

  Needed = Size;
  if (EFI_ERROR (PeiServicesAllocatePool (Needed, &Buffer))) {
    return 0;
  }

  Status = GetMrcS3Restore (Variables, &Size, Buffer);
  WriteVariableCall ("read", Status, Size);
  WriteText (" ");
  WriteBytes (Buffer, Size <= Needed ? Size : Needed);
  WriteText ("\n");
  return Needed;
}

/**
  Writes a block through its dump function, or "POLICY <Name> null" where the policy has none.
**/
#define DUMP_BLOCK(Block, Function, Name)      \
  if ((Block) == NULL) {                       \
    WriteText ("POLICY " Name " null\n");      \
  } else {                                     \
    Function (Block);                          \
  }

/**
  Writes every record of the policy, the S3 restore buffer and "POLICY end".
**/
STATIC
VOID
DumpPolicy (
  IN CONST MEMORY_INIT_POLICY_PPI  *Policy
  )
{
  UINTN        S3Size;
  CONST UINT8  *S3Buffer;

  DumpHeader (Policy);
  DUMP_BLOCK (MemoryInitPolicyPlatformBlock (Policy), DumpPlatformBlock, "PlatformBlock");
  DUMP_BLOCK (MemoryInitPolicyModeBlock (Policy), DumpModeBlock, "ModeBlock");
  DUMP_BLOCK (MemoryInitPolicyMemoryBlock (Policy), DumpMemoryBlock, "MemoryBlock");
  DUMP_BLOCK (MemoryInitPolicyArrayBlock (Policy), DumpArrayBlock, "ArrayBlock");
  S3Size   = MrcS3RestoreSize ();
  S3Buffer = MemoryInitPolicyS3RestoreBuffer (Policy);
  WriteText ("POLICY S3RestoreBuffer ");
  if (S3Buffer == NULL) {
    WriteText ("null");
  } else if (S3Size == 0) {
    WriteText ("unknown");
  } else {
    WriteBytes (S3Buffer, S3Size);
  }

  WriteText ("\nPOLICY end\n");
}

/**
  Dumps the policy when it is installed. Returns whether it was.
**/
STATIC
BOOLEAN
DumpPolicyIfInstalled (
  VOID
  )
{
  CONST MEMORY_INIT_POLICY_PPI  *Policy;

  if (EFI_ERROR (MemoryInitPolicyLocate (&Policy))) {
    return FALSE;
  }

  DumpPolicy (Policy);
  return TRUE;
}

/**
  At the end of the PEI phase: dumps a policy installed since the entry point ran, or reports
  that there is none.
**/
STATIC
EFI_STATUS
EFIAPI
DumpAtEndOfPei (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  if (!DumpPolicyIfInstalled ()) {
    WriteText ("POLICY missing\n");
  }

  return EFI_SUCCESS;
}

STATIC CONST EFI_PEI_NOTIFY_DESCRIPTOR  mEndOfPeiNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiEndOfPeiSignalPpiGuid,
  DumpAtEndOfPei
};

/**
  Dumps the policy, or waits for the end of the PEI phase to look again. Always returns
  EFI_SUCCESS, so that the boot goes on whatever it found.
**/
EFI_STATUS
EFIAPI
PolicyDumpEntry (
  IN       EFI_PEI_FILE_HANDLE  FileHandle,
  IN CONST EFI_PEI_SERVICES     **PeiServices
  )
{
  if (!DumpPolicyIfInstalled ()) {
    PeiServicesNotifyPpi (&mEndOfPeiNotify);
  }

  return EFI_SUCCESS;
}
