// The packed records of the memory-init policy, byte for byte as the memory-init module
// reads them. Pure declarations: the module fills them and the host-side decoder reads
// them, so the two cannot drift apart. Pointers are stored as 32-bit values.
#pragma once

#include "../platform/BaseTypes.h"

#define POLICY_FIELD_AT(Type, Field, Offset) \
  static_assert(__builtin_offsetof(Type, Field) == (Offset), #Type "." #Field " offset")

// 150CE416-EE63-46B6-8BA3-7322BBE04637
#define MEMORY_INIT_POLICY_PPI_GUID                                                \
  {                                                                                \
    0x150CE416, 0xEE63, 0x46B6, { 0x8B, 0xA3, 0x73, 0x22, 0xBB, 0xE0, 0x46, 0x37 } \
  }

struct __attribute__((packed)) MemoryInitPolicyPpi {
  UINT8 Byte00;
  UINT32 Platform;         // PlatformBlock
  UINT32 Mode;             // ModeBlock
  UINT32 Memory;           // MemoryBlock
  UINT32 Array;            // ArrayBlock
  UINT32 S3RestoreBuffer;  // content of "MrcS3RestoreVariable", or 0
  UINT8 Byte15;
  UINT8 Byte16;
};
POLICY_FIELD_AT(MemoryInitPolicyPpi, Byte00, 0x00);
POLICY_FIELD_AT(MemoryInitPolicyPpi, Platform, 0x01);
POLICY_FIELD_AT(MemoryInitPolicyPpi, Mode, 0x05);
POLICY_FIELD_AT(MemoryInitPolicyPpi, Memory, 0x09);
POLICY_FIELD_AT(MemoryInitPolicyPpi, Array, 0x0D);
POLICY_FIELD_AT(MemoryInitPolicyPpi, S3RestoreBuffer, 0x11);
POLICY_FIELD_AT(MemoryInitPolicyPpi, Byte15, 0x15);
POLICY_FIELD_AT(MemoryInitPolicyPpi, Byte16, 0x16);
static_assert(sizeof(MemoryInitPolicyPpi) == 23, "MemoryInitPolicyPpi size");

struct __attribute__((packed)) PlatformBlock {
  UINT8 BoardTable[4];
  UINT32 Dword04;
  UINT32 Dword08;
  UINT32 Dword0C;
  UINT32 PciConfigWindowBase;
  UINT32 Dword14;
  UINT32 Dword18;
  UINT32 Dword1C;
  UINT32 Dword20;
  UINT8 Byte24;
  UINT16 Word25;
  UINT8 Byte27;
  UINT8 Array28[4];
  UINT8 Byte2C;
  UINT8 Byte2D;
};
POLICY_FIELD_AT(PlatformBlock, BoardTable, 0x00);
POLICY_FIELD_AT(PlatformBlock, Dword04, 0x04);
POLICY_FIELD_AT(PlatformBlock, Dword08, 0x08);
POLICY_FIELD_AT(PlatformBlock, Dword0C, 0x0C);
POLICY_FIELD_AT(PlatformBlock, PciConfigWindowBase, 0x10);
POLICY_FIELD_AT(PlatformBlock, Dword14, 0x14);
POLICY_FIELD_AT(PlatformBlock, Dword18, 0x18);
POLICY_FIELD_AT(PlatformBlock, Dword1C, 0x1C);
POLICY_FIELD_AT(PlatformBlock, Dword20, 0x20);
POLICY_FIELD_AT(PlatformBlock, Byte24, 0x24);
POLICY_FIELD_AT(PlatformBlock, Word25, 0x25);
POLICY_FIELD_AT(PlatformBlock, Byte27, 0x27);
POLICY_FIELD_AT(PlatformBlock, Array28, 0x28);
POLICY_FIELD_AT(PlatformBlock, Byte2C, 0x2C);
POLICY_FIELD_AT(PlatformBlock, Byte2D, 0x2D);
static_assert(sizeof(PlatformBlock) == 46, "PlatformBlock size");

struct __attribute__((packed)) ModeBlock {
  UINT16 Word00;
  UINT16 Option02;
  UINT8 Option04;
  UINT8 ModeFlag05;
  UINT8 ModeFlag06;
  UINT8 ModeFlag07;
  UINT8 Option08;
};
POLICY_FIELD_AT(ModeBlock, Word00, 0x00);
POLICY_FIELD_AT(ModeBlock, Option02, 0x02);
POLICY_FIELD_AT(ModeBlock, Option04, 0x04);
POLICY_FIELD_AT(ModeBlock, ModeFlag05, 0x05);
POLICY_FIELD_AT(ModeBlock, ModeFlag06, 0x06);
POLICY_FIELD_AT(ModeBlock, ModeFlag07, 0x07);
POLICY_FIELD_AT(ModeBlock, Option08, 0x08);
static_assert(sizeof(ModeBlock) == 9, "ModeBlock size");

struct __attribute__((packed)) MemoryBlock {
  UINT8 Byte00;
  UINT16 MemoryFrequency;
  UINT8 Unwritten03[2];  // never written: the zero of the allocation
  UINT8 Byte05;
  UINT32 Dword06;
  UINT8 Byte0A;
  UINT8 Byte0B;
  UINT8 Byte0C;
  UINT16 Word0D;
  UINT8 Option0F;
  UINT8 Option10;
  UINT8 Byte11;
  UINT8 Byte12;
  UINT16 Word13;
  UINT8 Byte15;
  UINT8 Byte16;
  UINT8 Byte17;
  UINT16 Word18;
  UINT16 Word1A;
  UINT8 Byte1C;
  UINT8 Byte1D;
  UINT8 Byte1E;
  UINT8 Byte1F;
  UINT16 Word20;
  UINT8 Byte22;
  UINT8 Byte23;
  UINT8 Byte24;
  UINT8 Byte25;
  UINT8 Byte26;
  UINT8 Byte27;
  UINT8 Byte28;
  UINT8 Byte29;
  UINT8 Byte2A;
  UINT8 Byte2B;
  UINT8 Byte2C;
  UINT8 Byte2D;
  UINT8 Byte2E;
  UINT8 Byte2F;
  UINT8 Byte30;
  UINT32 S3RestoreDataLow;
  UINT8 Byte35;
  UINT32 Dword36;
  UINT32 Dword3A;
  UINT8 Byte3E;
  UINT8 Byte3F;
  UINT8 Byte40;
  UINT8 Byte41;
  UINT32 Dword42;
  UINT8 Byte46;
  UINT8 Byte47;
  UINT32 S3RestoreDataHigh;
  UINT8 Byte4C;
  UINT8 Byte4D;
  UINT8 Byte4E;
};
POLICY_FIELD_AT(MemoryBlock, Byte00, 0x00);
POLICY_FIELD_AT(MemoryBlock, MemoryFrequency, 0x01);
POLICY_FIELD_AT(MemoryBlock, Unwritten03, 0x03);
POLICY_FIELD_AT(MemoryBlock, Byte05, 0x05);
POLICY_FIELD_AT(MemoryBlock, Dword06, 0x06);
POLICY_FIELD_AT(MemoryBlock, Byte0A, 0x0A);
POLICY_FIELD_AT(MemoryBlock, Byte0B, 0x0B);
POLICY_FIELD_AT(MemoryBlock, Byte0C, 0x0C);
POLICY_FIELD_AT(MemoryBlock, Word0D, 0x0D);
POLICY_FIELD_AT(MemoryBlock, Option0F, 0x0F);
POLICY_FIELD_AT(MemoryBlock, Option10, 0x10);
POLICY_FIELD_AT(MemoryBlock, Byte11, 0x11);
POLICY_FIELD_AT(MemoryBlock, Byte12, 0x12);
POLICY_FIELD_AT(MemoryBlock, Word13, 0x13);
POLICY_FIELD_AT(MemoryBlock, Byte15, 0x15);
POLICY_FIELD_AT(MemoryBlock, Byte16, 0x16);
POLICY_FIELD_AT(MemoryBlock, Byte17, 0x17);
POLICY_FIELD_AT(MemoryBlock, Word18, 0x18);
POLICY_FIELD_AT(MemoryBlock, Word1A, 0x1A);
POLICY_FIELD_AT(MemoryBlock, Byte1C, 0x1C);
POLICY_FIELD_AT(MemoryBlock, Byte1D, 0x1D);
POLICY_FIELD_AT(MemoryBlock, Byte1E, 0x1E);
POLICY_FIELD_AT(MemoryBlock, Byte1F, 0x1F);
POLICY_FIELD_AT(MemoryBlock, Word20, 0x20);
POLICY_FIELD_AT(MemoryBlock, Byte22, 0x22);
POLICY_FIELD_AT(MemoryBlock, Byte23, 0x23);
POLICY_FIELD_AT(MemoryBlock, Byte24, 0x24);
POLICY_FIELD_AT(MemoryBlock, Byte25, 0x25);
POLICY_FIELD_AT(MemoryBlock, Byte26, 0x26);
POLICY_FIELD_AT(MemoryBlock, Byte27, 0x27);
POLICY_FIELD_AT(MemoryBlock, Byte28, 0x28);
POLICY_FIELD_AT(MemoryBlock, Byte29, 0x29);
POLICY_FIELD_AT(MemoryBlock, Byte2A, 0x2A);
POLICY_FIELD_AT(MemoryBlock, Byte2B, 0x2B);
POLICY_FIELD_AT(MemoryBlock, Byte2C, 0x2C);
POLICY_FIELD_AT(MemoryBlock, Byte2D, 0x2D);
POLICY_FIELD_AT(MemoryBlock, Byte2E, 0x2E);
POLICY_FIELD_AT(MemoryBlock, Byte2F, 0x2F);
POLICY_FIELD_AT(MemoryBlock, Byte30, 0x30);
POLICY_FIELD_AT(MemoryBlock, S3RestoreDataLow, 0x31);
POLICY_FIELD_AT(MemoryBlock, Byte35, 0x35);
POLICY_FIELD_AT(MemoryBlock, Dword36, 0x36);
POLICY_FIELD_AT(MemoryBlock, Dword3A, 0x3A);
POLICY_FIELD_AT(MemoryBlock, Byte3E, 0x3E);
POLICY_FIELD_AT(MemoryBlock, Byte3F, 0x3F);
POLICY_FIELD_AT(MemoryBlock, Byte40, 0x40);
POLICY_FIELD_AT(MemoryBlock, Byte41, 0x41);
POLICY_FIELD_AT(MemoryBlock, Dword42, 0x42);
POLICY_FIELD_AT(MemoryBlock, Byte46, 0x46);
POLICY_FIELD_AT(MemoryBlock, Byte47, 0x47);
POLICY_FIELD_AT(MemoryBlock, S3RestoreDataHigh, 0x48);
POLICY_FIELD_AT(MemoryBlock, Byte4C, 0x4C);
POLICY_FIELD_AT(MemoryBlock, Byte4D, 0x4D);
POLICY_FIELD_AT(MemoryBlock, Byte4E, 0x4E);
static_assert(sizeof(MemoryBlock) == 79, "MemoryBlock size");

struct __attribute__((packed)) ArrayBlock {
  UINT8 Option00;
  UINT8 Option01;
  UINT8 Option02;
  UINT8 Option03;
  UINT8 Options04[4];
  UINT8 Byte08;
  UINT8 Array09[16];
  UINT8 Array19[16];
  UINT8 Option29;
  UINT8 Byte2A;
  UINT8 Byte2B;
  UINT8 Byte2C;
  UINT16 Word2D;
  UINT8 Byte2F;
  UINT8 Byte30;
  UINT8 Byte31;
  UINT8 Array32[3];
  UINT32 Dword35;
  UINT32 Dword39;
  UINT32 Dword3D;
  UINT16 Word41;
  UINT16 Word43;
  UINT16 Word45;
  UINT16 Word47;
  UINT16 Word49;
  UINT16 Word4B;
  UINT8 Array4D[16];
  UINT8 Byte5D;
  UINT8 Byte5E;
  UINT8 Byte5F;
  UINT8 Byte60;
  UINT8 Byte61;
  UINT8 Byte62;
  UINT8 Byte63;
};
POLICY_FIELD_AT(ArrayBlock, Option00, 0x00);
POLICY_FIELD_AT(ArrayBlock, Option01, 0x01);
POLICY_FIELD_AT(ArrayBlock, Option02, 0x02);
POLICY_FIELD_AT(ArrayBlock, Option03, 0x03);
POLICY_FIELD_AT(ArrayBlock, Options04, 0x04);
POLICY_FIELD_AT(ArrayBlock, Byte08, 0x08);
POLICY_FIELD_AT(ArrayBlock, Array09, 0x09);
POLICY_FIELD_AT(ArrayBlock, Array19, 0x19);
POLICY_FIELD_AT(ArrayBlock, Option29, 0x29);
POLICY_FIELD_AT(ArrayBlock, Byte2A, 0x2A);
POLICY_FIELD_AT(ArrayBlock, Byte2B, 0x2B);
POLICY_FIELD_AT(ArrayBlock, Byte2C, 0x2C);
POLICY_FIELD_AT(ArrayBlock, Word2D, 0x2D);
POLICY_FIELD_AT(ArrayBlock, Byte2F, 0x2F);
POLICY_FIELD_AT(ArrayBlock, Byte30, 0x30);
POLICY_FIELD_AT(ArrayBlock, Byte31, 0x31);
POLICY_FIELD_AT(ArrayBlock, Array32, 0x32);
POLICY_FIELD_AT(ArrayBlock, Dword35, 0x35);
POLICY_FIELD_AT(ArrayBlock, Dword39, 0x39);
POLICY_FIELD_AT(ArrayBlock, Dword3D, 0x3D);
POLICY_FIELD_AT(ArrayBlock, Word41, 0x41);
POLICY_FIELD_AT(ArrayBlock, Word43, 0x43);
POLICY_FIELD_AT(ArrayBlock, Word45, 0x45);
POLICY_FIELD_AT(ArrayBlock, Word47, 0x47);
POLICY_FIELD_AT(ArrayBlock, Word49, 0x49);
POLICY_FIELD_AT(ArrayBlock, Word4B, 0x4B);
POLICY_FIELD_AT(ArrayBlock, Array4D, 0x4D);
POLICY_FIELD_AT(ArrayBlock, Byte5D, 0x5D);
POLICY_FIELD_AT(ArrayBlock, Byte5E, 0x5E);
POLICY_FIELD_AT(ArrayBlock, Byte5F, 0x5F);
POLICY_FIELD_AT(ArrayBlock, Byte60, 0x60);
POLICY_FIELD_AT(ArrayBlock, Byte61, 0x61);
POLICY_FIELD_AT(ArrayBlock, Byte62, 0x62);
POLICY_FIELD_AT(ArrayBlock, Byte63, 0x63);
static_assert(sizeof(ArrayBlock) == 100, "ArrayBlock size");
