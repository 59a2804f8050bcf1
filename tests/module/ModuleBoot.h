// Boots the built module image (or a probe image) on the emulated board and hands back
// the JSON report, plus small helpers for building scenarios and reading reports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BoardJson.h"
#include "Command.h"
#include "Hex.h"

namespace moduletest {

using testsupport::HexBytes;
using testsupport::Json;
using testsupport::Unhex;

inline const char* const kSetupGuid = "A04A27F4-DF00-4D42-B552-39511302113D";
inline const char* const kS3Guid = "14EF381C-9721-434E-BE09-192AB97E781F";
inline const char* const kBoardTableGuid = "D9A0B452-F7F7-4EBA-8A0F-4410442D3B63";
inline const char* const kPolicyGuid = "150CE416-EE63-46B6-8BA3-7322BBE04637";

// Boots the image with the scenario on a board that is reused across calls. Any violation
// fails the calling test: no boot of the module or its primitives may raise one.
Json Boot(const Json& scenario, const std::string& imagePath = MODULE_TE_PATH);

// A scenario file of scenarios/.
Json LoadScenario(const std::string& name);

// A scenario fault: the call-th call of service answers status. Fault: an error does
// nothing else, a warning does the work. FaultAfterWork: the work is done whatever the status.
Json Fault(const std::string& service, int call, uint32_t status);
Json FaultAfterWork(const std::string& service, int call, uint32_t status);

// A plain board: a 900-byte "Setup" whose byte n is n mod 256, nothing else.
Json PlainBoard();

// A "Setup" variable of `size` bytes, byte n = n mod 256, with the given bytes changed.
Json SetupVariable(const std::map<int, int>& bytes = {}, int size = 900);

// The platform, mode, memory and array blocks of a plain board when "Setup" delivers only its
// first `delivered` bytes (byte n = n mod 256) and zeros after them, from the blocks' field
// tables. The mode block is strap 0's; the others do not depend on the straps.
Json RecordsForSetupPrefix(size_t delivered);

// The trace events of one kind, in order.
std::vector<Json> Events(const Json& report, const std::string& event);

// Each trace event as one compact line, keys in alphabetical order, addresses, ports, values,
// statuses, MSR indexes and CPUID leaves in hex: "IoWrite port=0x72 value=0x33 width=8"; without
// the pc and source line.
std::vector<std::string> EffectLines(const Json& report);

}  // namespace moduletest
