// The rows of the blocks' field tables (BlockFields.h): one per field of the record, in offset
// order, giving the field's offset, its width and where its value comes from.
//
//   {0x27, U8, Constant(1)},                     // Byte27
//   {0x0F, U8, Setup(SETUP_MEMORY_OPTION_492)},  // Option0F
//   {0x09, Bytes(16), Repeated(0x08)},           // Array09
//
// Pure declarations: the module turns each row into the store it describes (FieldTable.h),
// and the emulator's explain words each source as the rule that gives the field its value.
#pragma once

#include "PolicyRecords.h"

enum FIELD_SOURCE : UINT8 {
  SOURCE_CONSTANT,          // Value, little-endian
  SOURCE_REPEATED,          // every byte of the field is Value
  SOURCE_SETUP,             // SetupData bytes from offset Value on
  SOURCE_BOARD_TABLE,       // the board table's four bytes
  SOURCE_S3_RESTORE_LOW,    // "S3RestoreDataVariable" bytes 0 to 3
  SOURCE_S3_RESTORE_HIGH,   // "S3RestoreDataVariable" bytes 4 to 7
  SOURCE_MEMORY_FREQUENCY,  // the data rate SelectMemoryFrequency chose
  SOURCE_NOT_WRITTEN,       // left as the allocation gave it
};

struct FIELD_VALUE {
  FIELD_SOURCE Source;
  UINT32 Value;
  bool OnCompletion;  // written when the sequence completes the blocks
};

struct FIELD_ROW {
  UINT8 Offset;
  UINT8 Width;
  FIELD_VALUE From;
};

constexpr UINT8 U8 = 1;
constexpr UINT8 U16 = 2;
constexpr UINT8 U32 = 4;
constexpr UINT8 Bytes(UINT8 Count) { return Count; }

constexpr FIELD_VALUE Constant(UINT32 Value) { return {SOURCE_CONSTANT, Value, false}; }
// Four bytes in memory order, as one 32-bit value.
constexpr FIELD_VALUE Constant(UINT8 Byte0, UINT8 Byte1, UINT8 Byte2, UINT8 Byte3) {
  return Constant(Byte0 | (UINT32)Byte1 << 8 | (UINT32)Byte2 << 16 | (UINT32)Byte3 << 24);
}
constexpr FIELD_VALUE Repeated(UINT8 Value) { return {SOURCE_REPEATED, Value, false}; }
constexpr FIELD_VALUE Setup(UINT16 Offset) { return {SOURCE_SETUP, Offset, false}; }
constexpr FIELD_VALUE NotWritten() { return {SOURCE_NOT_WRITTEN, 0, false}; }
constexpr FIELD_VALUE BoardTable() { return {SOURCE_BOARD_TABLE, 0, false}; }
constexpr FIELD_VALUE S3RestoreLow() { return {SOURCE_S3_RESTORE_LOW, 0, false}; }
constexpr FIELD_VALUE S3RestoreHigh() { return {SOURCE_S3_RESTORE_HIGH, 0, false}; }
constexpr FIELD_VALUE MemoryFrequency() { return {SOURCE_MEMORY_FREQUENCY, 0, false}; }
constexpr FIELD_VALUE OnCompletion(FIELD_VALUE From) { return {From.Source, From.Value, true}; }

// Whether the source is one value of the field's width (else bytes, or nothing).
constexpr bool ScalarSource(FIELD_SOURCE Source) {
  return Source != SOURCE_REPEATED && Source != SOURCE_NOT_WRITTEN;
}

// ---- Checking a table against its record ---------------------------------------------

struct RECORD_FIELD {
  UINT8 Offset;
  UINT8 Width;
};
#define RECORD_FIELD_OF(Offset, Type, Name) {Offset, sizeof(Type)},
#define RECORD_FIELD_OF_ARRAY(Offset, Type, Name, Count) {Offset, sizeof(Type) * (Count)},
#define RECORD_FIELD_OF_POINTER(Offset, Name) {Offset, sizeof(UINT32)},
// The offset and width of every field of a record, from its field list.
#define RECORD_FIELDS_OF(Fields) \
  { Fields(RECORD_FIELD_OF, RECORD_FIELD_OF_ARRAY, RECORD_FIELD_OF_POINTER) }

// Whether the table has one row per field of the record, at the field's offset and width,
// each constant or input one value of 1, 2 or 4 bytes and each constant fitting its width.
template <UINTN RowCount, UINTN FieldCount>
constexpr bool RowsMatchFields(const FIELD_ROW (&Rows)[RowCount],
                               const RECORD_FIELD (&Fields)[FieldCount]) {
  if (RowCount != FieldCount) {
    return false;
  }
  for (UINTN Index = 0; Index < RowCount; Index++) {
    const FIELD_ROW& Row = Rows[Index];
    if (Row.Offset != Fields[Index].Offset || Row.Width != Fields[Index].Width) {
      return false;
    }
    bool Scalar = Row.Width == U8 || Row.Width == U16 || Row.Width == U32;
    if (ScalarSource(Row.From.Source) && !Scalar) {
      return false;
    }
    if (Row.From.Source == SOURCE_CONSTANT && Row.Width < U32 &&
        Row.From.Value >> (8 * Row.Width) != 0) {
      return false;
    }
  }
  return true;
}
