// The report as a person reads it: the outcome, every policy record decoded field by field,
// the outside effects one per line, metrics, violations and notes.
#pragma once

#include <functional>
#include <string>

#include "emu/report/PolicyDecode.h"
#include "emu/report/Report.h"

namespace emu {

// What an analysis adds to the readable report (explain: where each field came from).
struct ReadableAnnex {
  std::string preface;  // a paragraph before the records
  // Shown after each field (its bytes at `value`), the line padded to a column:
  // "<- Setup[491] = 0x02".
  std::function<std::string(const RecordLayout& record, const Field& field, const uint8_t* value)>
      fieldNote;
  std::string beforeTrace;  // a section between the records and the outside effects
};

std::string FormatReadable(const Report& r, TraceForm form = TraceForm::Collapsed,
                           const ReadableAnnex* annex = nullptr);

}  // namespace emu
