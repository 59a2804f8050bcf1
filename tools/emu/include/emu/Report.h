// Kept while the suites outside tests/emu still include "emu/Report.h": the headers are
// emu/report/Report.h and emu/report/Json.h.
#pragma once

#include "emu/report/Json.h"
#include "emu/report/Report.h"
