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
#include "emu/scenario/Scenario.h"

namespace emu {

struct FieldDifference {
  std::string record;  // report key ("memory")
  uint32_t offset = 0;
  std::string name;
  std::string before;  // values as the readable report shows them
  std::string after;
};

struct RunDifference {
  std::vector<std::string> inputs;   // the scenarios' inputs that differ (ScenarioDifferences)
  std::vector<std::string> outcome;  // status, installation, records present, violations
  std::vector<FieldDifference> fields;
  std::vector<std::string> boardOutputs;  // "strap id 0x01 -> 0x03"
  std::optional<size_t> traceSplit;       // the first event that differs, or where one trace ends
  std::vector<std::string> metrics;       // "instructions 1479 -> 1502"

  // The runs did the same; the scenarios may still differ in inputs the module did not use.
  bool Same() const {
    return outcome.empty() && fields.empty() && boardOutputs.empty() && !traceSplit;
  }
};

// Two events are the same effect when everything but their pc and source line agrees.
bool SameEffect(const Event& a, const Event& b);

RunDifference CompareRuns(const Report& a, const Report& b);

// The inputs in which two scenarios differ, one line each: variable and HOB bytes by offset
// ("Setup[491] 0x00 -> 0x02", a run of them as "Setup[10-20]: 11 bytes"), a variable or HOB
// on one side only or of another size, and each other key of the effective scenario
// ("gpio_high [16, 64] -> [16]").
std::vector<std::string> ScenarioDifferences(const Scenario& a, const Scenario& b);

// The runs peirun diff compares, a pair at a time: each side's scenario file ("" for none).
struct RunPair {
  std::string scenarioA;
  std::string scenarioB;
};
// Two images on one scenario (or none), or on every *.json of `folder` in name order; or one
// image on two scenarios. Throws image::FormatError for any other combination, and for a
// folder that cannot be read or holds no scenario.
std::vector<RunPair> PlanRuns(size_t images, const std::vector<std::string>& scenarios,
                              const std::string& folder);
// The heading of a pair's comparison: its scenario, or both when one image runs on two.
std::string RunPairName(const RunPair& pair, size_t images);

// "same" or the differences under a heading naming the runs, with a few events of context
// on each side of where the effects part.
std::string FormatDifference(const std::string& name, const Report& a, const Report& b,
                             const RunDifference& d);

}  // namespace emu
