// The report as JSON, the form scripts and tests read.
#pragma once

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

#include "emu/report/Report.h"

namespace emu {

nlohmann::json ReportToJson(const Report& r, TraceForm form = TraceForm::Full);

// Writes the report as ReportToJson(r, form).dump(2) and a newline, the trace an entry at a time.
void WriteReportJson(std::ostream& out, const Report& r, TraceForm form);

}  // namespace emu
