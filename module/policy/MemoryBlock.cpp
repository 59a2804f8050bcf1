/*
 * Produces the content of MemoryBlock from one table that mixes constants, two setup bytes and
 * values gathered in POLICY_INPUTS. FillMemoryBlock writes all but three fields: Word20 and
 * Dword42 wait for CompleteMemoryBlock, and the two bytes at 0x03 are written by neither pass.
 * Those two are zero just because the pool buffer was cleared beforehand, so the block must come
 * from a zeroing allocation. The two halves of the S3 restore value lie apart, at 0x31 and 0x48.
 */
#include "../inputs/SetupOptions.h"
#include "FieldTable.h"
#include "PolicyBlocks.h"

namespace {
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
// The field list includes the two unwritten bytes at 0x03, which is why the table needs a
// NotWritten row for them; leaving it out would make the row counts differ.
constexpr RECORD_FIELD MemoryBlockFields[] = RECORD_FIELDS_OF(MEMORY_BLOCK_FIELDS);
// The width test is what forces Dword42 to be a U32 row: 2000000 >> 16 is 30, so a U16 row would
// stop the build. The widths of the POLICY_INPUTS members are not compared, so a change to one of
// them has to be matched here by hand.
static_assert(RowsMatchFields(MemoryFields, MemoryBlockFields),
              "one row per MemoryBlock field, at its offset and width, each constant fitting it");
}  // namespace

// The frequency and both S3 restore words must be in Inputs before this call, because they are
// copied now and the completing pass does not revisit them. A repeated fill leaves Word20 and
// Dword42 as they are.
void FillMemoryBlock(MemoryBlock* Block, const POLICY_INPUTS* Inputs) {
  FillFields<MemoryFields>(Block, Inputs);
}

// Both stores are constants, so nothing is read from Inputs. In memory order, 0x03FF becomes FF 03
// at 0x20, and 2000000 (0x001E8480) becomes 80 84 1E 00 at 0x42.
void CompleteMemoryBlock(MemoryBlock* Block, const POLICY_INPUTS* Inputs) {
  CompleteFields<MemoryFields>(Block, Inputs);
}
