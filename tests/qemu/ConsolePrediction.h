// What the consumer and the test PEIMs should write on the debug console, predicted from the
// emulated board's boot and the board's scenario.
#pragma once

#include <string>
#include <vector>

#include "Boards.h"
#include "emu/report/Json.h"
#include "emu/report/Report.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"

namespace qemutest {

// The consumer's POLICY lines (see tools/policy-dump/PolicyDump.cpp) for the policy the emulated
// board's boot installs.
std::vector<std::string> PolicyLines(const emu::Report& report);

// The consumer's VARIABLE lines: its own probe and read of "MrcS3RestoreVariable" through the
// older variable PPI, answered as that PPI answers (EFI_NOT_FOUND for no variable;
// EFI_BUFFER_TOO_SMALL with the needed size for DataSize 0; then the data).
std::vector<std::string> VariableLines(const Board& board, const emu::Scenario& s);

// What the test PEIMs report (fixtures/): the HOB they built, and the device board's processor
// signature and registers as the module will find them, all as the scenario describes them.
std::vector<std::string> FixtureLines(const Board& board, const emu::Scenario& s);

// The policy fields a provisioned board takes from its inputs that hold a zero value in the
// report, by name: each must be non-zero there, so that the comparison with QEMU shows every
// input path at work.
std::vector<std::string> ZeroInputFields(const emu::Report& report);

}  // namespace qemutest
