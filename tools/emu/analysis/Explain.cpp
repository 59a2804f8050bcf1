// Explain's method: a boot that watches the variable reads, then one boot for each change of
// each input, the records compared byte by byte with the baseline's.
#include "emu/analysis/Explain.h"

#include <algorithm>

#include "Inputs.h"
#include "Watchers.h"

namespace emu {
namespace {

using explain::Change;
using explain::Inputs;
using explain::RecordKeys;

// The bytes of one record that differ; nullopt when they cannot be compared.
std::optional<std::vector<size_t>> ChangedBytes(const std::optional<Record>& before,
                                                const std::optional<Record>& after) {
  if (!after || after->bytes.size() != before->bytes.size()) return std::nullopt;
  std::vector<size_t> changed;
  for (size_t i = 0; i < before->bytes.size(); ++i)
    if (before->bytes[i] != after->bytes[i]) changed.push_back(i);
  return changed;
}

// Adds what a boot of a changed input shows: the bytes it moved depend on that input; a record
// it left missing (or of another size) leaves the input unsettled.
void Attribute(Provenance& p, size_t input, const Report& baseline, const Report& report) {
  for (auto& [key, bytes] : p.sources) {
    const auto differing =
        ChangedBytes(*RecordByKey(baseline.records, key), *RecordByKey(report.records, key));
    if (!differing) {
      if (p.unsettled.empty() || p.unsettled.back() != input) p.unsettled.push_back(input);
      continue;
    }
    for (size_t offset : *differing)
      if (bytes[offset].empty() || bytes[offset].back() != input) bytes[offset].push_back(input);
  }
}

}  // namespace

std::string Input::Label(int64_t last) const {
  if (index < 0) return family;
  std::string indices = std::to_string(index);
  if (last > index) indices += "-" + std::to_string(last);
  return family == kGpioFamily ? family + " " + indices : family + "[" + indices + "]";
}

Provenance Explain(Board& board, const image::TeImage& te, const Scenario& s,
                   const Report& baseline) {
  Provenance p;
  p.changes = explain::kByteChanges;
  Inputs inputs(p);
  explain::AddScenarioInputs(inputs, s);
  explain::AddDeviceInputs(inputs, s, baseline);

  for (const std::string& key : RecordKeys())
    if (const auto& record = *RecordByKey(baseline.records, key))
      p.sources[key].resize(record->bytes.size());

  // A changed boot ends once the policy is installed; one that never installs it (a changed
  // input that makes the module hang) gets a bounded budget.
  const uint64_t budget =
      std::min(s.instructionBudget,
               std::max<uint64_t>(baseline.metrics.instructionsOutsidePoll * 4, 2'000'000));
  explain::VariableReads reads(s);
  board.SetObserver(&reads);
  board.Boot(te, s);
  p.read = reads.Take();
  explain::UntilInstalled stop;
  board.SetObserver(&stop);
  for (const Change& change : inputs.changes) {
    Scenario changed = s;
    changed.instructionBudget = budget;
    change.apply(changed);
    Attribute(p, change.input, baseline, board.Boot(te, changed));
    ++p.boots;
  }
  board.SetObserver(nullptr);
  return p;
}

}  // namespace emu
