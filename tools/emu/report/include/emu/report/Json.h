// The report as JSON, the form scripts and tests read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "emu/report/Report.h"

namespace emu {

nlohmann::json ReportToJson(const Report& r, TraceForm form = TraceForm::Full);

}  // namespace emu
