/*
 * Produces the content of PlatformBlock in a single pass: no row is marked OnCompletion, so the
 * block is finished once FillPlatformBlock returns. Apart from the four board-table bytes copied
 * from POLICY_INPUTS, each value is fixed at compile time.
 */
#include "../platform/PciConfigWindow.h"
#include "FieldTable.h"
#include "PolicyBlocks.h"

namespace {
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
// A four-byte array passes as one 32-bit value: Array28 is stored as 0x36343230, which puts 30 32
// 34 36 in memory.
static_assert(RowsMatchFields(PlatformFields, PlatformBlockFields),
              "one row per PlatformBlock field, at its offset and width, each constant fitting it");
}  // namespace

// Inputs->BoardTable must be filled before this call, since its bytes are copied here and not
// referenced later.
void FillPlatformBlock(PlatformBlock* Block, const POLICY_INPUTS* Inputs) {
  FillFields<PlatformFields>(Block, Inputs);
}
