// Two runs compared: what the module did differently (its result, the policy fields, the
// outside effects), and how the metrics moved. The source lines of events and the
// instruction counts are shown but are not differences in what the module does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/report/Report.h"

namespace emu {

struct FieldDifference {
  std::string record;  // report key ("memory")
  uint32_t offset = 0;
  std::string name;
  std::string before;  // values as the readable report shows them
  std::string after;
};

struct RunDifference {
  std::vector<std::string> outcome;  // status, installation, records present, violations
  std::vector<FieldDifference> fields;
  std::optional<size_t> traceSplit;  // the first event that differs, or where one trace ends
  std::vector<std::string> metrics;  // "instructions 1479 -> 1502"

  bool Same() const { return outcome.empty() && fields.empty() && !traceSplit; }
};

// Two events are the same effect when everything but their pc and source line agrees.
bool SameEffect(const Event& a, const Event& b);

RunDifference CompareRuns(const Report& a, const Report& b);

// "same" or the differences under a heading naming the runs, with a few events of context
// on each side of where the effects part.
std::string FormatDifference(const std::string& name, const Report& a, const Report& b,
                             const RunDifference& d);

}  // namespace emu
