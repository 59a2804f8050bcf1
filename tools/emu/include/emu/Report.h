// Kept while the suites outside tests/emu still include "emu/Report.h": the header is emu/report/Report.h.
#pragma once

#include "emu/report/Report.h"
