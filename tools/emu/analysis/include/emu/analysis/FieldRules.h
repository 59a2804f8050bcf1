// The rule that gives each field of the installed policy its value, in words: for the
// platform, memory and array blocks from the module's own field tables
// (module/policy/BlockFields.h), each kind of source worded once; for the header, the mode
// block and the descriptor, which the module fills in code, from the list in FieldRules.cpp.
#pragma once

#include <string>

#include "emu/report/PolicyDecode.h"

struct FIELD_ROW;

namespace emu {

struct FieldRule {
  // "Setup[492]", "constant 0x90", "Setup[491] 1-5 selects 1067/1333/1600/1867/2133 MT/s, ..."
  std::string text;
  // Whether the value comes from the module's inputs (else it is the module's own: a
  // constant, the allocation's zero, an address in the pool or the image).
  bool fromInputs = false;
};

// The rule of one row of a block's field table; `bytes` when the field is an array.
FieldRule RowRule(const FIELD_ROW& row, bool bytes);

// The rule of a field of a record, by the report's record key ("memory"); an empty text for
// a record or field without one.
FieldRule RuleOf(const std::string& recordKey, const Field& field);

}  // namespace emu
