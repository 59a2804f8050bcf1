// Writing a block from its field table (BlockFields.h, rows as FieldSources.h describes
// them). A table is turned into stores when the module is compiled: FillFields writes every
// field, those of value 0 included, in the table's order, each with one store of its width (a
// four-byte array of one constant or input value with one 32-bit store) and a Repeated array
// one byte at a time; the fields marked NotWritten are left alone and those marked
// OnCompletion wait for CompleteFields.
#pragma once

#include "../inputs/BoardTable.h"
#include "../inputs/S3Restore.h"
#include "../platform/BaseMemory.h"
#include "FieldSources.h"

// What the start-up sequence has gathered for the blocks when it fills them.
struct POLICY_INPUTS {
  const UINT8* SetupData;
  UINT8 BoardTable[BOARD_TABLE_SIZE];
  S3_RESTORE_WORDS S3Restore;
  UINT16 MemoryFrequency;
};

// Where in POLICY_INPUTS an input source's value lies.
constexpr UINTN InputOffset(FIELD_SOURCE Source) {
  return Source == SOURCE_BOARD_TABLE       ? __builtin_offsetof(POLICY_INPUTS, BoardTable)
         : Source == SOURCE_S3_RESTORE_LOW  ? __builtin_offsetof(POLICY_INPUTS, S3Restore.Low)
         : Source == SOURCE_S3_RESTORE_HIGH ? __builtin_offsetof(POLICY_INPUTS, S3Restore.High)
                                            : __builtin_offsetof(POLICY_INPUTS, MemoryFrequency);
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
        WriteUnalignedInOrder(Field, ReadUnaligned<T>(reinterpret_cast<const UINT8*>(Inputs) +
                                                      InputOffset(From.Source)));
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
