// The PEI services table, the PPIs the module uses and the HOB headers, laid out as
// the PI standard gives them for IA-32 (cdecl calls, 4-byte pointers).
#pragma once

#include "BaseTypes.h"
#include "ModuleGuids.h"

// Pins the calling convention, so that a build whose default passes arguments in registers still
// pushes them on the stack, where the firmware's services read them. The typed services below
// carry it; the placeholder slot type does not.
#define EFIAPI __attribute__((cdecl))

struct EFI_PEI_SERVICES;
struct EFI_PEI_CPU_IO_PPI;
// Points to the cell that holds the table's address. A call dereferences it once to reach the
// table and passes the outer pointer itself as the first argument:
// (*PeiServices)->LocatePpi(PeiServices, ...).
typedef const EFI_PEI_SERVICES* const* CONST_EFI_PEI_SERVICES;
typedef const void* EFI_PEI_FILE_HANDLE;

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010u;
// Marks the last descriptor of a list. InstallPpi receives no count, so without this bit it would
// read on past the final entry. A list of one entry combines both flags as 0x80000010.
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000u;

// InstallPpi records the address of this structure rather than a copy, so the descriptor, the GUID
// and the interface must all outlive the call.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINT32 Flags;
  const EFI_GUID* Guid;
  void* Ppi;
};

typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PPI)(CONST_EFI_PEI_SERVICES PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR* PpiList);
// Instance counts from 0 among the PPIs that share a GUID. Descriptor may be null when just the
// interface pointer is wanted.
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(CONST_EFI_PEI_SERVICES PeiServices,
                                               const EFI_GUID* Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR** Descriptor, void** Ppi);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_HOB_LIST)(CONST_EFI_PEI_SERVICES PeiServices,
                                                 void** HobList);
// The table offers no matching free, so a pool buffer cannot be handed back. Its contents are not
// promised to be zero; AllocateZeroedPool clears them.
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_POOL)(CONST_EFI_PEI_SERVICES PeiServices, UINTN Size,
                                                  void** Buffer);
// Fills a slot without describing its function. A function pointer takes 4 bytes here whatever its
// signature, so the offsets stay right, and the empty parameter list makes the compiler reject a
// call with arguments until the slot gets its real type.
typedef void (*EFI_PEI_UNUSED_SERVICE)();

// Twenty 4-byte slots follow the 24-byte header: 24 + 20 * 4 = 104 = 0x68. The order is a binary
// contract with the firmware, so a slot must not be moved, dropped or inserted, even one that
// nobody calls.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_UNUSED_SERVICE ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_UNUSED_SERVICE NotifyPpi;
  EFI_PEI_UNUSED_SERVICE GetBootMode;
  EFI_PEI_UNUSED_SERVICE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_UNUSED_SERVICE CreateHob;
  EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
  EFI_PEI_UNUSED_SERVICE FfsFindSectionData;
  EFI_PEI_UNUSED_SERVICE InstallPeiMemory;
  EFI_PEI_UNUSED_SERVICE AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_UNUSED_SERVICE CopyMem;
  EFI_PEI_UNUSED_SERVICE SetMem;
  EFI_PEI_UNUSED_SERVICE ReportStatusCode;
  EFI_PEI_UNUSED_SERVICE ResetSystem;
  const EFI_PEI_CPU_IO_PPI* CpuIo;
  const void* PciCfg;
};

// The CPU I/O PPI: the module calls IoRead32 (ACPI timer) and MemRead8 (TPM access).
// Each 64-bit address takes two stack slots, low half first.
typedef UINT32(EFIAPI* EFI_PEI_CPU_IO_READ32)(CONST_EFI_PEI_SERVICES PeiServices,
                                              const EFI_PEI_CPU_IO_PPI* This, UINT64 Address);
typedef UINT8(EFIAPI* EFI_PEI_CPU_IO_READ8)(CONST_EFI_PEI_SERVICES PeiServices,
                                            const EFI_PEI_CPU_IO_PPI* This, UINT64 Address);

struct EFI_PEI_CPU_IO_PPI {
  EFI_PEI_UNUSED_SERVICE MemRead;
  EFI_PEI_UNUSED_SERVICE MemWrite;
  EFI_PEI_UNUSED_SERVICE IoRead;
  EFI_PEI_UNUSED_SERVICE IoWrite;
  EFI_PEI_UNUSED_SERVICE IoRead8;
  EFI_PEI_UNUSED_SERVICE IoRead16;
  EFI_PEI_CPU_IO_READ32 IoRead32;
  EFI_PEI_UNUSED_SERVICE IoRead64;
  EFI_PEI_UNUSED_SERVICE IoWrite8;
  EFI_PEI_UNUSED_SERVICE IoWrite16;
  EFI_PEI_UNUSED_SERVICE IoWrite32;
  EFI_PEI_UNUSED_SERVICE IoWrite64;
  EFI_PEI_CPU_IO_READ8 MemRead8;
  EFI_PEI_UNUSED_SERVICE MemRead16;
  EFI_PEI_UNUSED_SERVICE MemRead32;
  EFI_PEI_UNUSED_SERVICE MemRead64;
  EFI_PEI_UNUSED_SERVICE MemWrite8;
  EFI_PEI_UNUSED_SERVICE MemWrite16;
  EFI_PEI_UNUSED_SERVICE MemWrite32;
  EFI_PEI_UNUSED_SERVICE MemWrite64;
};

// The read-only variable PPI of the older Framework form.
struct EFI_PEI_READ_ONLY_VARIABLE_PPI;
// DataSize goes in as the capacity of Data and comes out as the size of the variable, so it must
// be set again before each read. Unlike the CPU I/O functions, this form takes no This pointer.
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_VARIABLE)(CONST_EFI_PEI_SERVICES PeiServices,
                                                 const CHAR16* VariableName,
                                                 const EFI_GUID* VendorGuid, UINT32* Attributes,
                                                 UINTN* DataSize, void* Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_NEXT_VARIABLE_NAME)(CONST_EFI_PEI_SERVICES PeiServices,
                                                           UINTN* VariableNameSize,
                                                           CHAR16* VariableName,
                                                           EFI_GUID* VendorGuid);
struct EFI_PEI_READ_ONLY_VARIABLE_PPI {
  EFI_PEI_GET_VARIABLE GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
};

constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
// The HOB list carries no count, so a walk must test for this type before it steps on.
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// HobLength counts the header too, so the next HOB starts HobLength bytes after the start of this
// one. A length of 0 would keep a walk on the same HOB.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};

// The payload starts right after these 24 bytes: a HobLength of 32 leaves 32 - 24 = 8 bytes for
// it. Name tells how to interpret them, so it has to be compared first.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};

// Stops the build when a field has shifted, and names it in the message. With 8-byte pointers
// ReInstallPpi would land at 0x20 instead of 0x1C, so the header compiles just for targets with
// 4-byte pointers.
#define PEI_FIELD_AT(Type, Field, Offset) \
  static_assert(__builtin_offsetof(Type, Field) == (Offset), #Type "." #Field " offset")

PEI_FIELD_AT(EFI_TABLE_HEADER, Signature, 0x00);
PEI_FIELD_AT(EFI_TABLE_HEADER, Revision, 0x08);
PEI_FIELD_AT(EFI_TABLE_HEADER, HeaderSize, 0x0C);
PEI_FIELD_AT(EFI_TABLE_HEADER, CRC32, 0x10);
PEI_FIELD_AT(EFI_TABLE_HEADER, Reserved, 0x14);
PEI_FIELD_AT(EFI_PEI_SERVICES, Hdr, 0x00);
PEI_FIELD_AT(EFI_PEI_SERVICES, InstallPpi, 0x18);
PEI_FIELD_AT(EFI_PEI_SERVICES, ReInstallPpi, 0x1C);
PEI_FIELD_AT(EFI_PEI_SERVICES, LocatePpi, 0x20);
PEI_FIELD_AT(EFI_PEI_SERVICES, NotifyPpi, 0x24);
PEI_FIELD_AT(EFI_PEI_SERVICES, GetBootMode, 0x28);
PEI_FIELD_AT(EFI_PEI_SERVICES, SetBootMode, 0x2C);
PEI_FIELD_AT(EFI_PEI_SERVICES, GetHobList, 0x30);
PEI_FIELD_AT(EFI_PEI_SERVICES, CreateHob, 0x34);
PEI_FIELD_AT(EFI_PEI_SERVICES, FfsFindNextVolume, 0x38);
PEI_FIELD_AT(EFI_PEI_SERVICES, FfsFindNextFile, 0x3C);
PEI_FIELD_AT(EFI_PEI_SERVICES, FfsFindSectionData, 0x40);
PEI_FIELD_AT(EFI_PEI_SERVICES, InstallPeiMemory, 0x44);
PEI_FIELD_AT(EFI_PEI_SERVICES, AllocatePages, 0x48);
PEI_FIELD_AT(EFI_PEI_SERVICES, AllocatePool, 0x4C);
PEI_FIELD_AT(EFI_PEI_SERVICES, CopyMem, 0x50);
PEI_FIELD_AT(EFI_PEI_SERVICES, SetMem, 0x54);
PEI_FIELD_AT(EFI_PEI_SERVICES, ReportStatusCode, 0x58);
PEI_FIELD_AT(EFI_PEI_SERVICES, ResetSystem, 0x5C);
PEI_FIELD_AT(EFI_PEI_SERVICES, CpuIo, 0x60);
PEI_FIELD_AT(EFI_PEI_SERVICES, PciCfg, 0x64);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, MemRead, 0x00);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, MemWrite, 0x04);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, IoRead, 0x08);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, IoWrite, 0x0C);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, IoRead8, 0x10);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, IoRead16, 0x14);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, IoRead32, 0x18);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, IoRead64, 0x1C);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, IoWrite8, 0x20);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, IoWrite16, 0x24);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, IoWrite32, 0x28);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, IoWrite64, 0x2C);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, MemRead8, 0x30);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, MemRead16, 0x34);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, MemRead32, 0x38);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, MemRead64, 0x3C);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, MemWrite8, 0x40);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, MemWrite16, 0x44);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, MemWrite32, 0x48);
PEI_FIELD_AT(EFI_PEI_CPU_IO_PPI, MemWrite64, 0x4C);
PEI_FIELD_AT(EFI_PEI_READ_ONLY_VARIABLE_PPI, GetVariable, 0x00);
PEI_FIELD_AT(EFI_PEI_READ_ONLY_VARIABLE_PPI, GetNextVariableName, 0x04);
PEI_FIELD_AT(EFI_PEI_PPI_DESCRIPTOR, Flags, 0x00);
PEI_FIELD_AT(EFI_PEI_PPI_DESCRIPTOR, Guid, 0x04);
PEI_FIELD_AT(EFI_PEI_PPI_DESCRIPTOR, Ppi, 0x08);
PEI_FIELD_AT(EFI_HOB_GENERIC_HEADER, HobType, 0x00);
PEI_FIELD_AT(EFI_HOB_GENERIC_HEADER, HobLength, 0x02);
PEI_FIELD_AT(EFI_HOB_GENERIC_HEADER, Reserved, 0x04);
PEI_FIELD_AT(EFI_HOB_GUID_TYPE, Header, 0x00);
PEI_FIELD_AT(EFI_HOB_GUID_TYPE, Name, 0x08);
// The sizes catch what the offsets cannot: a field added at the end, or tail padding.
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER size");
static_assert(sizeof(EFI_PEI_SERVICES) == 0x68, "EFI_PEI_SERVICES size");
static_assert(sizeof(EFI_PEI_CPU_IO_PPI) == 0x50, "EFI_PEI_CPU_IO_PPI size");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "EFI_PEI_PPI_DESCRIPTOR size");
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER size");
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "EFI_HOB_GUID_TYPE size");
