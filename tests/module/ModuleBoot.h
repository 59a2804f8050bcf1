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
#include "emu/base/Status.h"

namespace moduletest {

using testsupport::HexBytes;
using testsupport::Json;
using testsupport::Unhex;

// The GUIDs as the scenarios and reports write them, from the record tables: the tests keep
// their own copy, so that a wrong GUID in the module's definitions shows.
inline const std::string kSetupGuid = "A04A27F4-DF00-4D42-B552-39511302113D";
inline const std::string kS3Guid = "14EF381C-9721-434E-BE09-192AB97E781F";
inline const std::string kBoardTableGuid = "D9A0B452-F7F7-4EBA-8A0F-4410442D3B63";
inline const std::string kPolicyGuid = "150CE416-EE63-46B6-8BA3-7322BBE04637";
inline const std::string kVariablePpiGuid = "3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA";

// Boots the image with the scenario on a board that is reused across calls. Any violation
// fails the calling test: no boot of the module or its primitives may raise one; nor may a
// foundation call pass a descriptor or attributes pointer, or CPU I/O reads differing Thises.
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

// The platform block with the board table's four bytes `boardTable` (hex), from the block's
// field table: the block takes nothing else from its inputs.
std::string PlatformBlock(const std::string& boardTable);

// The platform, mode, memory and array blocks of a plain board when "Setup" delivers only its
// first `delivered` bytes (byte n = n mod 256) and zeros after them, from the blocks' field
// tables. The mode block is strap 0's; the others do not depend on the straps.
Json RecordsForSetupPrefix(size_t delivered);

// The trace events of one kind, in order.
std::vector<Json> Events(const Json& report, const std::string& event);

// Each trace event as one compact line, keys in alphabetical order, addresses, ports, values,
// statuses, MSR indexes and CPUID leaves in hex: "IoWrite port=0x72 value=0x33 width=8"; without
// the pc and source line, and without the pointer arguments Boot checks.
std::vector<std::string> EffectLines(const Json& report);

}  // namespace moduletest
