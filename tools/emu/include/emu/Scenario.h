// Kept while the suites outside tests/emu still include "emu/Scenario.h": the headers are
// emu/scenario/Scenario.h and emu/scenario/Read.h.
#pragma once

#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"
