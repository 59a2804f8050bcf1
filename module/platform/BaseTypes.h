// Fixed-width types, status codes and the GUID record of the PEI environment.
// Pure declarations: the module and the host-side decoder both include this file.
#pragma once

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef UINT8 BOOLEAN;
typedef UINT32 UINTN;  // IA-32: every UINTN and pointer is 4 bytes in the module
typedef UINT32 EFI_STATUS;
typedef char16_t CHAR16;

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2, "UINT8/UINT16 width");
static_assert(sizeof(UINT32) == 4 && sizeof(UINT64) == 8, "UINT32/UINT64 width");
static_assert(sizeof(CHAR16) == 2, "CHAR16 width");

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = 0x80000002u;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = 0x80000005u;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = 0x80000009u;
constexpr EFI_STATUS EFI_NOT_FOUND = 0x8000000Eu;

// An error is a status with bit 31 set; a nonzero status with bit 31 clear is a warning.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & 0x80000000u) != 0; }

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(__builtin_offsetof(EFI_GUID, Data2) == 4 &&
                  __builtin_offsetof(EFI_GUID, Data3) == 6 &&
                  __builtin_offsetof(EFI_GUID, Data4) == 8,
              "EFI_GUID layout");
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID size");
