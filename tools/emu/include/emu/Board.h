// Kept while the suites outside tests/emu still include "emu/Board.h": the header is
// emu/boot/Board.h.
#pragma once

#include "emu/boot/Board.h"
