// The packed records of the memory-init policy, byte for byte as the memory-init module
// reads them. Pure declarations: the module fills them and the host-side decoder reads
// them, so the two cannot drift apart. Pointers are stored as 32-bit values.
//
// Each record's fields are listed once, in offset order, as
//   FIELD(Offset, Type, Name)           one value of Type
//   ARRAY(Offset, Type, Name, Count)    Count entries of Type
//   POINTER(Offset, Name)               a 32-bit pointer
// From each list come the packed struct, a static_assert on every offset and size, and the
// emulator's field table for decoding the installed policy.
#pragma once

#include "../platform/BaseTypes.h"
#include "../platform/ModuleGuids.h"

#define MEMORY_INIT_POLICY_PPI_FIELDS(FIELD, ARRAY, POINTER)        \
  FIELD(0x00, UINT8, Byte00)                                        \
  POINTER(0x01, Platform)        /* PlatformBlock */                \
  POINTER(0x05, Mode)            /* ModeBlock */                    \
  POINTER(0x09, Memory)          /* MemoryBlock */                  \
  POINTER(0x0D, Array)           /* ArrayBlock */                   \
  POINTER(0x11, S3RestoreBuffer) /* "MrcS3RestoreVariable", or 0 */ \
  FIELD(0x15, UINT8, Byte15)                                        \
  FIELD(0x16, UINT8, Byte16)

// The header's fixed bytes.
constexpr UINT8 POLICY_BYTE00 = 0x19;
constexpr UINT8 POLICY_BYTE15 = 0xB4;
constexpr UINT8 POLICY_BYTE16 = 0x01;

#define PLATFORM_BLOCK_FIELDS(FIELD, ARRAY, POINTER) \
  ARRAY(0x00, UINT8, BoardTable, 4)                  \
  FIELD(0x04, UINT32, Dword04)                       \
  FIELD(0x08, UINT32, Dword08)                       \
  FIELD(0x0C, UINT32, Dword0C)                       \
  FIELD(0x10, UINT32, PciConfigWindowBase)           \
  FIELD(0x14, UINT32, Dword14)                       \
  FIELD(0x18, UINT32, Dword18)                       \
  FIELD(0x1C, UINT32, Dword1C)                       \
  FIELD(0x20, UINT32, Dword20)                       \
  FIELD(0x24, UINT8, Byte24)                         \
  FIELD(0x25, UINT16, Word25)                        \
  FIELD(0x27, UINT8, Byte27)                         \
  ARRAY(0x28, UINT8, Array28, 4)                     \
  FIELD(0x2C, UINT8, Byte2C)                         \
  FIELD(0x2D, UINT8, Byte2D)

#define MODE_BLOCK_FIELDS(FIELD, ARRAY, POINTER) \
  FIELD(0x00, UINT16, Word00)                    \
  FIELD(0x02, UINT16, Option02)                  \
  FIELD(0x04, UINT8, Option04)                   \
  FIELD(0x05, UINT8, ModeFlag05)                 \
  FIELD(0x06, UINT8, ModeFlag06)                 \
  FIELD(0x07, UINT8, ModeFlag07)                 \
  FIELD(0x08, UINT8, Option08)

#define MEMORY_BLOCK_FIELDS(FIELD, ARRAY, POINTER)       \
  FIELD(0x00, UINT8, Byte00)                             \
  FIELD(0x01, UINT16, MemoryFrequency)                   \
  ARRAY(0x03, UINT8, Unwritten03, 2) /* never written */ \
  FIELD(0x05, UINT8, Byte05)                             \
  FIELD(0x06, UINT32, Dword06)                           \
  FIELD(0x0A, UINT8, Byte0A)                             \
  FIELD(0x0B, UINT8, Byte0B)                             \
  FIELD(0x0C, UINT8, Byte0C)                             \
  FIELD(0x0D, UINT16, Word0D)                            \
  FIELD(0x0F, UINT8, Option0F)                           \
  FIELD(0x10, UINT8, Option10)                           \
  FIELD(0x11, UINT8, Byte11)                             \
  FIELD(0x12, UINT8, Byte12)                             \
  FIELD(0x13, UINT16, Word13)                            \
  FIELD(0x15, UINT8, Byte15)                             \
  FIELD(0x16, UINT8, Byte16)                             \
  FIELD(0x17, UINT8, Byte17)                             \
  FIELD(0x18, UINT16, Word18)                            \
  FIELD(0x1A, UINT16, Word1A)                            \
  FIELD(0x1C, UINT8, Byte1C)                             \
  FIELD(0x1D, UINT8, Byte1D)                             \
  FIELD(0x1E, UINT8, Byte1E)                             \
  FIELD(0x1F, UINT8, Byte1F)                             \
  FIELD(0x20, UINT16, Word20)                            \
  FIELD(0x22, UINT8, Byte22)                             \
  FIELD(0x23, UINT8, Byte23)                             \
  FIELD(0x24, UINT8, Byte24)                             \
  FIELD(0x25, UINT8, Byte25)                             \
  FIELD(0x26, UINT8, Byte26)                             \
  FIELD(0x27, UINT8, Byte27)                             \
  FIELD(0x28, UINT8, Byte28)                             \
  FIELD(0x29, UINT8, Byte29)                             \
  FIELD(0x2A, UINT8, Byte2A)                             \
  FIELD(0x2B, UINT8, Byte2B)                             \
  FIELD(0x2C, UINT8, Byte2C)                             \
  FIELD(0x2D, UINT8, Byte2D)                             \
  FIELD(0x2E, UINT8, Byte2E)                             \
  FIELD(0x2F, UINT8, Byte2F)                             \
  FIELD(0x30, UINT8, Byte30)                             \
  FIELD(0x31, UINT32, S3RestoreDataLow)                  \
  FIELD(0x35, UINT8, Byte35)                             \
  FIELD(0x36, UINT32, Dword36)                           \
  FIELD(0x3A, UINT32, Dword3A)                           \
  FIELD(0x3E, UINT8, Byte3E)                             \
  FIELD(0x3F, UINT8, Byte3F)                             \
  FIELD(0x40, UINT8, Byte40)                             \
  FIELD(0x41, UINT8, Byte41)                             \
  FIELD(0x42, UINT32, Dword42)                           \
  FIELD(0x46, UINT8, Byte46)                             \
  FIELD(0x47, UINT8, Byte47)                             \
  FIELD(0x48, UINT32, S3RestoreDataHigh)                 \
  FIELD(0x4C, UINT8, Byte4C)                             \
  FIELD(0x4D, UINT8, Byte4D)                             \
  FIELD(0x4E, UINT8, Byte4E)

#define ARRAY_BLOCK_FIELDS(FIELD, ARRAY, POINTER) \
  FIELD(0x00, UINT8, Option00)                    \
  FIELD(0x01, UINT8, Option01)                    \
  FIELD(0x02, UINT8, Option02)                    \
  FIELD(0x03, UINT8, Option03)                    \
  ARRAY(0x04, UINT8, Options04, 4)                \
  FIELD(0x08, UINT8, Byte08)                      \
  ARRAY(0x09, UINT8, Array09, 16)                 \
  ARRAY(0x19, UINT8, Array19, 16)                 \
  FIELD(0x29, UINT8, Option29)                    \
  FIELD(0x2A, UINT8, Byte2A)                      \
  FIELD(0x2B, UINT8, Byte2B)                      \
  FIELD(0x2C, UINT8, Byte2C)                      \
  FIELD(0x2D, UINT16, Word2D)                     \
  FIELD(0x2F, UINT8, Byte2F)                      \
  FIELD(0x30, UINT8, Byte30)                      \
  FIELD(0x31, UINT8, Byte31)                      \
  ARRAY(0x32, UINT8, Array32, 3)                  \
  FIELD(0x35, UINT32, Dword35)                    \
  FIELD(0x39, UINT32, Dword39)                    \
  FIELD(0x3D, UINT32, Dword3D)                    \
  FIELD(0x41, UINT16, Word41)                     \
  FIELD(0x43, UINT16, Word43)                     \
  FIELD(0x45, UINT16, Word45)                     \
  FIELD(0x47, UINT16, Word47)                     \
  FIELD(0x49, UINT16, Word49)                     \
  FIELD(0x4B, UINT16, Word4B)                     \
  ARRAY(0x4D, UINT8, Array4D, 16)                 \
  FIELD(0x5D, UINT8, Byte5D)                      \
  FIELD(0x5E, UINT8, Byte5E)                      \
  FIELD(0x5F, UINT8, Byte5F)                      \
  FIELD(0x60, UINT8, Byte60)                      \
  FIELD(0x61, UINT8, Byte61)                      \
  FIELD(0x62, UINT8, Byte62)                      \
  FIELD(0x63, UINT8, Byte63)

#define POLICY_MEMBER(Offset, Type, Name) Type Name;
#define POLICY_ARRAY_MEMBER(Offset, Type, Name, Count) Type Name[Count];
#define POLICY_POINTER_MEMBER(Offset, Name) UINT32 Name;

#define POLICY_CHECK(Offset, Type, Name)                                        \
  static_assert(__builtin_offsetof(Record, Name) == (Offset), #Name " offset"); \
  static_assert(sizeof(Record::Name) == sizeof(Type), #Name " size");
#define POLICY_ARRAY_CHECK(Offset, Type, Name, Count)                           \
  static_assert(__builtin_offsetof(Record, Name) == (Offset), #Name " offset"); \
  static_assert(sizeof(Record::Name) == sizeof(Type) * (Count), #Name " size");
#define POLICY_POINTER_CHECK(Offset, Name) POLICY_CHECK(Offset, UINT32, Name)

// The packed struct Type from its field list, pinned field by field and in its Size.
#define POLICY_RECORD(Type, Fields, Size)                             \
  struct __attribute__((packed)) Type {                               \
    Fields(POLICY_MEMBER, POLICY_ARRAY_MEMBER, POLICY_POINTER_MEMBER) \
  };                                                                  \
  struct Type##LayoutChecks {                                         \
    using Record = Type;                                              \
    Fields(POLICY_CHECK, POLICY_ARRAY_CHECK, POLICY_POINTER_CHECK)    \
  };                                                                  \
  static_assert(sizeof(Type) == (Size), #Type " size")

// The checks sit in a second struct because offsetof needs a complete type, which the record is
// not inside its own body. The total is needed too: a field missing at the end shifts no later
// offset, so only the size reveals it. Policy.h has an enum with this macro's name, which stays
// untouched because a function-like macro expands only before an opening parenthesis.
POLICY_RECORD(MemoryInitPolicyPpi, MEMORY_INIT_POLICY_PPI_FIELDS, 23);
POLICY_RECORD(PlatformBlock, PLATFORM_BLOCK_FIELDS, 46);
POLICY_RECORD(ModeBlock, MODE_BLOCK_FIELDS, 9);
// The last byte is at 0x4E, so the size is 0x4F = 79.
POLICY_RECORD(MemoryBlock, MEMORY_BLOCK_FIELDS, 79);
// The last byte is at 0x63, so the size is 0x64 = 100.
POLICY_RECORD(ArrayBlock, ARRAY_BLOCK_FIELDS, 100);
