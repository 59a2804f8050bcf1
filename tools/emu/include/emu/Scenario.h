// Kept while the suites outside tests/emu still include "emu/Scenario.h": the header is emu/scenario/Scenario.h.
#pragma once

#include "emu/scenario/Scenario.h"
