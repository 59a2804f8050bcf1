// The safer-mode check of the TPM and stall boards, step by step: the module's device
// accesses with each run of back-to-back ACPI-timer readings taken as one wait, from QEMU's
// access trace and the gdb session's log on one side and from the emulator's events on the
// other; and the bounds every wait on the real timer must keep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AccessTrace.h"
#include "Boards.h"
#include "SaferModeDebugger.h"
#include "emu/platform/DeviceMap.h"
#include "emu/report/Report.h"
#include "emu/scenario/Scenario.h"

namespace qemutest {

// TPM_ACCESS, and the power-management timer (24 bits, at offset 8 of the LPC bridge's
// power-management I/O base), as the emulated board states them.
using emu::kPmBaseMask;
using emu::kTpmAccessAddress;
constexpr uint32_t kTimerMask = emu::kAcpiTimerMask;
constexpr uint32_t kTimerOffset = emu::kPmTimerOffset;
// The timer runs at 3.579545 MHz.
constexpr double kTimerTicksPerMicrosecond = 3.579545;
constexpr uint32_t kTpmPollIntervalUs = 1000;

// One device access, or one wait: its timer readings in order (the emulator's too).
struct CheckStep {
  std::optional<Access> access;
  std::vector<uint32_t> readings;
};

// The timer's port on the board the scenario describes.
uint16_t TimerPort(const emu::Scenario& s);

// The logged accesses with the reads of timerPort gathered into waits, and the TPM_ACCESS
// reads given the values the module saw (the session's log, where it made them differ).
std::vector<CheckStep> LoggedSteps(const std::vector<Access>& logged, uint16_t timerPort,
                                   const std::vector<TpmRead>& tpmReads);

// The emulator's port and memory events as TraceComparison.h takes them, the CPU I/O PPI's
// TPM_ACCESS reads as the memory reads they make, and its timer readings gathered into waits.
std::vector<CheckStep> PredictedSteps(const Board& board, const emu::Report& report);

// The TPM_ACCESS values read, in order.
std::vector<uint8_t> TpmValues(const std::vector<CheckStep>& steps);

// Of one length, access for access as SameAccesses compares them, a wait where the other
// has a wait (however many readings each took).
bool SameSteps(const std::vector<CheckStep>& logged, const std::vector<CheckStep>& predicted);

// One step a line, for a failure message.
std::string DescribeSteps(const std::vector<CheckStep>& steps);

// The waits of a list of steps.
std::vector<std::vector<uint32_t>> Waits(const std::vector<CheckStep>& steps);

// What is wrong with a wait of `microseconds` on the real timer, or "" when nothing is: it
// must end no earlier than that many µs of ticks after its first reading, and no later than
// the reading after the first that has got there.
std::string WaitFault(const std::vector<uint32_t>& readings, uint32_t microseconds);

// Whether the counter wrapped from 0xFFFFFF to 0 between two of the readings.
bool CrossesWrap(const std::vector<uint32_t>& readings);

}  // namespace qemutest
