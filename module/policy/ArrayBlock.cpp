/*
 * Produces the content of ArrayBlock from one table, in two passes over the same rows. The first
 * pass writes constants, repeated bytes and single setup bytes; the second writes just the four
 * setup bytes at 0x04 to 0x07. Between the passes those four bytes keep what the allocation left
 * there. The rows run without a gap from 0x00 to 0x63, so after both passes each of these bytes
 * has been written.
 */
#include "../inputs/SetupOptions.h"
#include "FieldTable.h"
#include "PolicyBlocks.h"

namespace {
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
// Derived from the record's own field list, so the check compares two separate descriptions of the
// layout. A 16-byte array at 0x09 appears here as {0x09, 16}.
constexpr RECORD_FIELD ArrayBlockFields[] = RECORD_FIELDS_OF(ARRAY_BLOCK_FIELDS);
// Rows are compared by position, so a missing, extra or swapped row stops the build. So does a
// constant too wide for its field: 256 in a U8 row leaves 256 >> 8 = 1. A wrong setup offset still
// passes, because nothing here knows which option belongs to which field.
static_assert(RowsMatchFields(ArrayFields, ArrayBlockFields),
              "one row per ArrayBlock field, at its offset and width, each constant fitting it");
}  // namespace

// Inputs->SetupData must already point to the setup bytes, since the option rows read through it
// unchecked. Word2D shows the byte order: 100 is stored as 64 00 at 0x2D and 0x2E.
void FillArrayBlock(ArrayBlock* Block, const POLICY_INPUTS* Inputs) {
  FillFields<ArrayFields>(Block, Inputs);
}

// Copies Options04 with one 32-bit store and reads SetupData again at this moment, so that pointer
// must stay valid until completion.
void CompleteArrayBlock(ArrayBlock* Block, const POLICY_INPUTS* Inputs) {
  CompleteFields<ArrayFields>(Block, Inputs);
}
