// The platform, memory and array blocks as field tables: one row per field of the record, in
// offset order (FieldSources.h). Each table is checked against its record's field list here.
// Pure declarations: the module fills the blocks from them (PolicyBlocks.h) and the
// emulator's explain words each field's rule from them.
#pragma once

#include "../inputs/SetupLayout.h"
#include "../platform/PciFunctions.h"
#include "FieldSources.h"

// PlatformBlock.
constexpr FIELD_ROW PlatformFields[] = {
    {0x00, Bytes(4), BoardTable()},                      // BoardTable
    {0x04, U32, Constant(0xFED10000u)},                  // Dword04
    {0x08, U32, Constant(0xFED18000u)},                  // Dword08
    {0x0C, U32, Constant(0xFED19000u)},                  // Dword0C
    {0x10, U32, Constant(PCI_CONFIG_WINDOW_BASE)},       // PciConfigWindowBase
    {0x14, U32, Constant(0x0000EFA0u)},                  // Dword14
    {0x18, U32, Constant(0x04000000u)},                  // Dword18
    {0x1C, U32, Constant(0x00001000u)},                  // Dword1C
    {0x20, U32, Constant(0x00800000u)},                  // Dword20
    {0x24, U8, Constant(0)},                             // Byte24
    {0x25, U16, Constant(1)},                            // Word25
    {0x27, U8, Constant(1)},                             // Byte27
    {0x28, Bytes(4), Constant(0x30, 0x32, 0x34, 0x36)},  // Array28
    {0x2C, U8, Constant(0)},                             // Byte2C
    {0x2D, U8, Constant(0x90)},                          // Byte2D
};
constexpr RECORD_FIELD PlatformBlockFields[] = RECORD_FIELDS_OF(PLATFORM_BLOCK_FIELDS);
static_assert(RowsMatchFields(PlatformFields, PlatformBlockFields),
              "one row per PlatformBlock field, at its offset and width, each constant fitting it");

// MemoryBlock. Word20 and Dword42 are set when the sequence completes the blocks.
constexpr FIELD_ROW MemoryFields[] = {
    {0x00, U8, Constant(1)},                       // Byte00
    {0x01, U16, MemoryFrequency()},                // MemoryFrequency
    {0x03, Bytes(2), NotWritten()},                // Unwritten03: the allocation's zero
    {0x05, U8, Constant(0)},                       // Byte05
    {0x06, U32, Constant(0)},                      // Dword06
    {0x0A, U8, Constant(0)},                       // Byte0A
    {0x0B, U8, Constant(0)},                       // Byte0B
    {0x0C, U8, Constant(0)},                       // Byte0C
    {0x0D, U16, Constant(0)},                      // Word0D
    {0x0F, U8, Setup(SETUP_MEMORY_OPTION_492)},    // Option0F
    {0x10, U8, Setup(SETUP_MEMORY_OPTION_277)},    // Option10
    {0x11, U8, Constant(0)},                       // Byte11
    {0x12, U8, Constant(0)},                       // Byte12
    {0x13, U16, Constant(0)},                      // Word13
    {0x15, U8, Constant(0)},                       // Byte15
    {0x16, U8, Constant(0)},                       // Byte16
    {0x17, U8, Constant(0)},                       // Byte17
    {0x18, U16, Constant(0)},                      // Word18
    {0x1A, U16, Constant(0)},                      // Word1A
    {0x1C, U8, Constant(0)},                       // Byte1C
    {0x1D, U8, Constant(0)},                       // Byte1D
    {0x1E, U8, Constant(0)},                       // Byte1E
    {0x1F, U8, Constant(0)},                       // Byte1F
    {0x20, U16, OnCompletion(Constant(0x03FF))},   // Word20
    {0x22, U8, Constant(0)},                       // Byte22
    {0x23, U8, Constant(0)},                       // Byte23
    {0x24, U8, Constant(0)},                       // Byte24
    {0x25, U8, Constant(0)},                       // Byte25
    {0x26, U8, Constant(0)},                       // Byte26
    {0x27, U8, Constant(1)},                       // Byte27
    {0x28, U8, Constant(0)},                       // Byte28
    {0x29, U8, Constant(0)},                       // Byte29
    {0x2A, U8, Constant(0)},                       // Byte2A
    {0x2B, U8, Constant(0)},                       // Byte2B
    {0x2C, U8, Constant(0xFF)},                    // Byte2C
    {0x2D, U8, Constant(2)},                       // Byte2D
    {0x2E, U8, Constant(0)},                       // Byte2E
    {0x2F, U8, Constant(0)},                       // Byte2F
    {0x30, U8, Constant(1)},                       // Byte30
    {0x31, U32, S3RestoreLow()},                   // S3RestoreDataLow
    {0x35, U8, Constant(0)},                       // Byte35
    {0x36, U32, Constant(0)},                      // Dword36
    {0x3A, U32, Constant(0)},                      // Dword3A
    {0x3E, U8, Constant(1)},                       // Byte3E
    {0x3F, U8, Constant(0)},                       // Byte3F
    {0x40, U8, Constant(3)},                       // Byte40
    {0x41, U8, Constant(2)},                       // Byte41
    {0x42, U32, OnCompletion(Constant(2000000))},  // Dword42
    {0x46, U8, Constant(0)},                       // Byte46
    {0x47, U8, Constant(0)},                       // Byte47
    {0x48, U32, S3RestoreHigh()},                  // S3RestoreDataHigh
    {0x4C, U8, Constant(0x50)},                    // Byte4C
    {0x4D, U8, Constant(0x5A)},                    // Byte4D
    {0x4E, U8, Constant(0x64)},                    // Byte4E
};
constexpr RECORD_FIELD MemoryBlockFields[] = RECORD_FIELDS_OF(MEMORY_BLOCK_FIELDS);
static_assert(RowsMatchFields(MemoryFields, MemoryBlockFields),
              "one row per MemoryBlock field, at its offset and width, each constant fitting it");

// ArrayBlock. Options04 is set when the sequence completes the blocks.
constexpr FIELD_ROW ArrayFields[] = {
    {0x00, U8, Setup(SETUP_ARRAY_OPTION_510)},                       // Option00
    {0x01, U8, Setup(SETUP_ARRAY_OPTION_511)},                       // Option01
    {0x02, U8, Setup(SETUP_ARRAY_OPTION_512)},                       // Option02
    {0x03, U8, Setup(SETUP_ARRAY_OPTION_516)},                       // Option03
    {0x04, Bytes(4), OnCompletion(Setup(SETUP_ARRAY_OPTIONS_518))},  // Options04
    {0x08, U8, Constant(1)},                                         // Byte08
    {0x09, Bytes(16), Repeated(0x08)},                               // Array09
    {0x19, Bytes(16), Repeated(0x07)},                               // Array19
    {0x29, U8, Setup(SETUP_ARRAY_OPTION_831)},                       // Option29
    {0x2A, U8, Constant(2)},                                         // Byte2A
    {0x2B, U8, Constant(2)},                                         // Byte2B
    {0x2C, U8, Constant(0)},                                         // Byte2C
    {0x2D, U16, Constant(100)},                                      // Word2D
    {0x2F, U8, Constant(2)},                                         // Byte2F
    {0x30, U8, Constant(0x0F)},                                      // Byte30
    {0x31, U8, Constant(2)},                                         // Byte31
    {0x32, Bytes(3), Repeated(0x00)},                                // Array32
    {0x35, U32, Constant(0)},                                        // Dword35
    {0x39, U32, Constant(0)},                                        // Dword39
    {0x3D, U32, Constant(0)},                                        // Dword3D
    {0x41, U16, Constant(0)},                                        // Word41
    {0x43, U16, Constant(0)},                                        // Word43
    {0x45, U16, Constant(0)},                                        // Word45
    {0x47, U16, Constant(0)},                                        // Word47
    {0x49, U16, Constant(0)},                                        // Word49
    {0x4B, U16, Constant(0)},                                        // Word4B
    {0x4D, Bytes(16), Repeated(0x02)},                               // Array4D
    {0x5D, U8, Constant(1)},                                         // Byte5D
    {0x5E, U8, Constant(0)},                                         // Byte5E
    {0x5F, U8, Constant(0)},                                         // Byte5F
    {0x60, U8, Constant(0)},                                         // Byte60
    {0x61, U8, Constant(2)},                                         // Byte61
    {0x62, U8, Constant(0x14)},                                      // Byte62
    {0x63, U8, Constant(0)},                                         // Byte63
};
constexpr RECORD_FIELD ArrayBlockFields[] = RECORD_FIELDS_OF(ARRAY_BLOCK_FIELDS);
static_assert(RowsMatchFields(ArrayFields, ArrayBlockFields),
              "one row per ArrayBlock field, at its offset and width, each constant fitting it");
