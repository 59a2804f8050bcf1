// Block content as tables that read like the record tables: one row per field, in offset
// order, giving the field's offset, its width and where its value comes from.
//
//   {0x27, U8, Constant(1)},                     // Byte27
//   {0x0F, U8, Setup(SETUP_MEMORY_OPTION_492)},  // Option0F
//   {0x09, Bytes(16), Repeated(0x08)},           // Array09
//
// A table is checked against its record's field list and turned into stores when the
// module is compiled: FillFields writes every field, those of value 0 included, in the
// table's order, each with one store of its width (a four-byte array of one constant or
// input value with one 32-bit store) and a Repeated array one byte at a time; the fields
// marked NotWritten are left alone and those marked OnCompletion wait for CompleteFields.
#pragma once

#include "../inputs/BoardTable.h"
#include "../inputs/S3Restore.h"
#include "../platform/BaseMemory.h"
#include "PolicyRecords.h"

// What the start-up sequence has gathered for the blocks when it fills them.
struct POLICY_INPUTS {
  const UINT8* SetupData;
  UINT8 BoardTable[BOARD_TABLE_SIZE];
  S3_RESTORE_WORDS S3Restore;
  UINT16 MemoryFrequency;
};

enum FIELD_SOURCE : UINT8 {
  SOURCE_CONSTANT,     // Value, little-endian
  SOURCE_REPEATED,     // every byte of the field is Value
  SOURCE_SETUP,        // SetupData bytes from offset Value on
  SOURCE_INPUT,        // POLICY_INPUTS bytes from offset Value on
  SOURCE_NOT_WRITTEN,  // left as the allocation gave it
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
constexpr FIELD_VALUE BoardTable() {
  return {SOURCE_INPUT, __builtin_offsetof(POLICY_INPUTS, BoardTable), false};
}
constexpr FIELD_VALUE S3RestoreLow() {
  return {SOURCE_INPUT, __builtin_offsetof(POLICY_INPUTS, S3Restore.Low), false};
}
constexpr FIELD_VALUE S3RestoreHigh() {
  return {SOURCE_INPUT, __builtin_offsetof(POLICY_INPUTS, S3Restore.High), false};
}
constexpr FIELD_VALUE MemoryFrequency() {
  return {SOURCE_INPUT, __builtin_offsetof(POLICY_INPUTS, MemoryFrequency), false};
}
constexpr FIELD_VALUE OnCompletion(FIELD_VALUE From) { return {From.Source, From.Value, true}; }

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
    if ((Row.From.Source == SOURCE_CONSTANT || Row.From.Source == SOURCE_SETUP ||
         Row.From.Source == SOURCE_INPUT) &&
        !Scalar) {
      return false;
    }
    if (Row.From.Source == SOURCE_CONSTANT && Row.Width < U32 &&
        Row.From.Value >> (8 * Row.Width) != 0) {
      return false;
    }
  }
  return true;
}

// ---- Writing a block from its table ------------------------------------------------------
// The table is read when the module is compiled: each row becomes the one store it
// describes, so a fill costs no interpretation at run time.

template <UINT8 Width>
struct FIELD_TYPE;
template <>
struct FIELD_TYPE<U8> {
  using Type = UINT8;
};
template <>
struct FIELD_TYPE<U16> {
  using Type = UINT16;
};
template <>
struct FIELD_TYPE<U32> {
  using Type = UINT32;
};

// The one store of row Index of Rows, or nothing for a row the pass does not write: an
// unwritten field or a field of the other pass. The row is named by its table and index, not
// by its value, so that a debugger's frame names the block and the row in a few words.
template <const auto& Rows, UINTN Index, bool Completion>
inline void StoreField(UINT8* Block, const POLICY_INPUTS* Inputs) {
  constexpr FIELD_ROW Row = Rows[Index];
  constexpr FIELD_VALUE From = Row.From;
  if constexpr (From.Source != SOURCE_NOT_WRITTEN && From.OnCompletion == Completion) {
    UINT8* Field = Block + Row.Offset;
    if constexpr (From.Source == SOURCE_REPEATED) {
      SetMemAndAdvance(Field, Row.Width, (UINT8)From.Value);
    } else {
      using T = typename FIELD_TYPE<Row.Width>::Type;
      if constexpr (From.Source == SOURCE_CONSTANT) {
        WriteUnalignedInOrder(Field, (T)From.Value);
      } else if constexpr (From.Source == SOURCE_SETUP) {
        WriteUnalignedInOrder(Field, ReadUnaligned<T>(Inputs->SetupData + From.Value));
      } else {
        WriteUnalignedInOrder(
            Field, ReadUnaligned<T>(reinterpret_cast<const UINT8*>(Inputs) + From.Value));
      }
    }
  }
}

template <UINTN... Index>
struct FIELD_INDEXES {};
// 0 to Count - 1, counted down in plain C++ (no compiler's built-in sequence), so that every
// compiler of the module takes it.
template <UINTN Count, UINTN... Index>
struct FIELD_INDEXES_COUNTDOWN : FIELD_INDEXES_COUNTDOWN<Count - 1, Count - 1, Index...> {};
template <UINTN... Index>
struct FIELD_INDEXES_COUNTDOWN<0, Index...> {
  using Type = FIELD_INDEXES<Index...>;
};
template <UINTN Count>
using FIELD_INDEXES_BELOW = typename FIELD_INDEXES_COUNTDOWN<Count>::Type;
template <const auto& Rows>
constexpr UINTN RowCount = sizeof(Rows) / sizeof(Rows[0]);

template <const auto& Rows, bool Completion, UINTN... Index>
inline void StoreFields(UINT8* Block, const POLICY_INPUTS* Inputs, FIELD_INDEXES<Index...>) {
  (StoreField<Rows, Index, Completion>(Block, Inputs), ...);
}

// Writes the fields of Rows but those marked OnCompletion, each with its own store, in
// offset order.
template <const auto& Rows>
inline void FillFields(void* Block, const POLICY_INPUTS* Inputs) {
  StoreFields<Rows, false>(static_cast<UINT8*>(Block), Inputs,
                           FIELD_INDEXES_BELOW<RowCount<Rows>>{});
}

// Writes the fields of Rows marked OnCompletion, in offset order.
template <const auto& Rows>
inline void CompleteFields(void* Block, const POLICY_INPUTS* Inputs) {
  StoreFields<Rows, true>(static_cast<UINT8*>(Block), Inputs,
                          FIELD_INDEXES_BELOW<RowCount<Rows>>{});
}
