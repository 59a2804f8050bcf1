// Explain's method: a boot that watches the variable reads, then one boot for each change of
// each input, the records compared byte by byte with the baseline's.
#include "emu/analysis/Explain.h"

#include <algorithm>

#include "Inputs.h"
#include "Watchers.h"
#include "emu/platform/DeviceMap.h"
#include "image/Hex.h"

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
// it left missing (or of another size) leaves the input unsettled. An output made after the
// installation counts only in a boot that ran past it.
void Attribute(Provenance& p, size_t input, const Report& baseline, const Report& report,
               bool toTheEnd) {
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
  for (size_t o = 0; o < Outputs().size(); ++o) {
    if (Outputs()[o].afterInstall && !toTheEnd) continue;
    std::vector<size_t>& from = p.outputSources[o];
    if (Outputs()[o].value(report) != p.outputValues[o] && (from.empty() || from.back() != input))
      from.push_back(input);
  }
}

// Each variable's bytes the module read, and all the bytes of one whose buffer the policy
// holds (the S3 restore buffer): those are the variable's bytes explain changes.
std::map<std::string, std::vector<bool>> ReadBytes(explain::VariableReads& reads,
                                                   const Report& baseline) {
  std::map<std::string, std::vector<bool>> read = reads.Take();
  for (const auto& [family, address] : reads.BufferAddresses())
    for (const std::string& key : RecordKeys())
      if (const auto& record = *RecordByKey(baseline.records, key);
          record && record->address == address)
        read[family].assign(read[family].size(), true);
  return read;
}

std::string BoardWindowText(const Report& r, uint8_t offset) {
  const std::optional<uint8_t> v = BoardWindowWrite(r, offset);
  return v ? image::Hex(*v, 2) : "not written";
}

// The writes of the events before the policy's installation (all of them when `all`) that
// `take` picks, as "0x33 <- 0x00, ..."; "none" when there is none.
template <typename Take>
std::string Writes(const Report& r, bool all, Take take) {
  std::string text;
  for (const Event& e : r.trace) {
    if (!all && e.kind == EventKind::InstallPpi) break;
    const std::string write = take(e);
    if (!write.empty()) text += (text.empty() ? "" : ", ") + write;
  }
  return text.empty() ? "none" : text;
}

std::string CmosWrites(const Report& r) {
  uint64_t index = 0;
  return Writes(r, false, [&index](const Event& e) -> std::string {
    if (e.kind != EventKind::IoWrite) return "";
    if (e.address == kCmosIndexPort) index = e.value;
    if (e.address != kCmosDataPort) return "";
    return image::Hex(index, 2) + " <- " + image::Hex(e.value, 2);
  });
}

std::string MsrWrites(const Report& r) {
  return Writes(r, true, [](const Event& e) -> std::string {
    if (e.kind != EventKind::Wrmsr) return "";
    return image::Hex(e.address, 3) + " <- " + image::Hex(e.value);
  });
}

}  // namespace

const std::vector<Output>& Outputs() {
  static const std::vector<Output> outputs = {
      {"strap id", "board window " + image::Hex(kStrapIdOffset, 2), false,
       [](const Report& r) { return BoardWindowText(r, kStrapIdOffset); }},
      {"board mode", "board window " + image::Hex(kBoardModeOffset, 2), false,
       [](const Report& r) { return BoardWindowText(r, kBoardModeOffset); }},
      {"CMOS writes", "CMOS, before the installation", false, CmosWrites},
      {"MSR writes", "after the installation", true, MsrWrites},
  };
  return outputs;
}

std::string Input::Label(int64_t last) const {
  if (index < 0) return family;
  std::string indices = std::to_string(index);
  if (last > index) indices += "-" + std::to_string(last);
  return family == kGpioFamily ? family + " " + indices : family + "[" + indices + "]";
}

std::string Input::ValueText() const {
  return kind == "gpio" ? std::to_string(value) : image::Hex(value, 2 * bytes);
}

Provenance Explain(Board& board, const image::TeImage& te, const Scenario& s,
                   const Report& baseline, size_t maxBoots) {
  Provenance p;
  p.changes = explain::kByteChanges;
  p.maxBoots = maxBoots;
  for (const Output& o : Outputs()) p.outputValues.push_back(o.value(baseline));
  p.outputSources.resize(Outputs().size());

  explain::VariableReads reads(s);
  board.SetObserver(&reads);
  board.Boot(te, s);
  p.read = ReadBytes(reads, baseline);

  Inputs inputs(p);
  explain::AddScenarioInputs(inputs, s, p.read);
  std::vector<bool> afterInstall;
  explain::AddDeviceInputs(inputs, s, baseline, afterInstall);
  afterInstall.resize(p.inputs.size());

  for (const std::string& key : RecordKeys())
    if (const auto& record = *RecordByKey(baseline.records, key))
      p.sources[key].resize(record->bytes.size());

  // A changed boot ends once the policy is installed, unless its input is first read after
  // that; one that never installs it (a changed input that makes the module hang) gets a
  // bounded budget.
  const uint64_t budget =
      std::min(s.instructionBudget,
               std::max<uint64_t>(baseline.metrics.instructionsOutsidePoll * 4, 2'000'000));
  explain::UntilInstalled stop;
  for (const Change& change : inputs.changes) {
    if (p.boots == maxBoots) {
      if (p.untried.empty() || p.untried.back() != change.input) p.untried.push_back(change.input);
      continue;
    }
    Scenario changed = s;
    changed.instructionBudget = budget;
    change.apply(changed);
    const bool toTheEnd = afterInstall[change.input];
    board.SetObserver(toTheEnd ? nullptr : &stop);
    Attribute(p, change.input, baseline, board.Boot(te, changed), toTheEnd);
    ++p.boots;
  }
  board.SetObserver(nullptr);
  return p;
}

}  // namespace emu
