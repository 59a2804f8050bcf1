// The module's device accesses that QEMU logged, against the emulator's port and memory
// events for the same board: access for access.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "AccessTrace.h"
#include "Boards.h"
#include "emu/report/Json.h"
#include "emu/report/Report.h"

namespace qemutest {

// The emulator's port and memory events, as QEMU would log them: the device board's window
// is RAM there, which QEMU does not log (its writes are checked in the file instead).
std::vector<Access> PredictedAccesses(const Board& board, const emu::Report& report);

// One event's access as PredictedAccesses takes it, or none.
std::optional<Access> PredictedAccess(const Board& board, const emu::Event& e);

// The two lists are of one length and equal access for access, except where QEMU did not log
// the value (a write that reached nothing).
bool SameAccesses(const std::vector<Access>& logged, const std::vector<Access>& predicted);

// One access a line, for a failure message.
std::string DescribeAccesses(const std::vector<Access>& accesses);

}  // namespace qemutest
