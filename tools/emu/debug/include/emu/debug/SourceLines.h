// The report's events and violations given the function and source line of their pc.
#pragma once

#include <cstdint>

#include "emu/debug/Symbols.h"
#include "emu/report/Report.h"

namespace emu {

// Gives every event and violation the function and source line of its pc, read from the
// module's symbols; `runEntry` is where the entry point ran (the relocation delta follows).
void AttachSourceLines(Report& r, const Symbols& symbols, uint32_t runEntry);

}  // namespace emu
