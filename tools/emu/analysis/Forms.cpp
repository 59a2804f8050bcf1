// The provenance map in its three forms: each field's inputs, the JSON map, and the inverse
// map of the inputs and the fields they feed.
#include <algorithm>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "Inputs.h"
#include "emu/analysis/Explain.h"
#include "emu/analysis/FieldRules.h"
#include "emu/report/PolicyDecode.h"

namespace emu {
namespace {

using explain::RecordKeys;

// "Setup[518-521], config 0:0:0 0xE4": inputs in order, neighbouring bytes of one family joined;
// with `values`, each followed by its value ("Setup[518-521] = 01 01 00 00", "GPIO 16 = 1").
std::string JoinInputs(const Provenance& p, const std::vector<size_t>& inputs,
                       bool values = false) {
  std::string text;
  // Each pass handles one run of inputs and moves i to the run's end, so the loop header has no
  // step.
  for (size_t i = 0; i < inputs.size();) {
    const Input& first = p.inputs[inputs[i]];
    size_t k = i + 1;
    // A run goes on only while the family stays the same and the index rises by exactly one: 518,
    // 519, 520 join, 518 and 520 do not. Inputs without an index (negative) stay single, and
    // neighbours join only if they are next to each other in the list.
    while (k < inputs.size() && first.index >= 0 && p.inputs[inputs[k]].family == first.family &&
           p.inputs[inputs[k]].index == first.index + static_cast<int64_t>(k - i))
      ++k;
    if (!text.empty()) text += ", ";
    // Label adds a range only when the last index is above the first, so a single input passes its
    // own index.
    text += first.Label(k - i > 1 ? p.inputs[inputs[k - 1]].index : first.index);
    if (values && k - i == 1) text += " = " + first.ValueText();
    // For a run, the first value follows " = " and the others a space, in index order, so the nth
    // value belongs to the nth byte of the range.
    for (size_t j = i; values && k - i > 1 && j < k; ++j)
      text += (j == i ? " = " : " ") + p.inputs[inputs[j]].ValueText();
    i = k;
  }
  return text;
}

// An input as the JSON map gives it: {kind, name or address, offset, value, label}.
nlohmann::json InputJson(const Input& input) {
  nlohmann::json j = {{"kind", input.kind}, {"value", input.value}, {"label", input.Label()}};
  // Name, address and offset are left out when the input has none, so a reader of the map must
  // treat these keys as optional.
  if (!input.name.empty()) j["name"] = input.name;
  if (!input.address.empty()) j["address"] = input.address;
  if (input.offset >= 0) j["offset"] = input.offset;
  return j;
}

nlohmann::json InputsJson(const Provenance& p, const std::vector<size_t>& inputs) {
  // Starts as an array so that no inputs gives [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (size_t i : inputs) list.push_back(InputJson(p.inputs[i]));
  return list;
}

// The field a byte of a record belongs to ("memory.Option0F"), or the record's key where it
// has no field table ("s3_buffer").
std::string FieldAt(const std::string& key, size_t offset) {
  // The end of a field is exclusive: offset 4 with size 2 covers bytes 4 and 5. A byte that falls
  // between the fields of a layout also ends up with the bare record key.
  for (const RecordLayout* layout : AllLayouts())
    if (layout->key == key)
      for (const Field& f : layout->fields)
        if (offset >= f.offset && offset < f.offset + f.size) return key + "." + f.name;
  return key;
}

// Index ranges as "0-276, 278-401".
std::string Ranges(const std::vector<size_t>& values) {
  std::string text;
  for (size_t i = 0; i < values.size();) {
    // Expects ascending values to find a run: 3, 4, 5, 9 gives "3-5, 9". Values out of order are
    // still printed, only not joined.
    size_t k = i + 1;
    while (k < values.size() && values[k] == values[i] + (k - i)) ++k;
    if (!text.empty()) text += ", ";
    text += std::to_string(values[i]);
    if (k - i > 1) text += "-" + std::to_string(values[k - 1]);
    i = k;
  }
  return text;
}

// What each input feeds, as "record.Field" names in record order, then the outputs outside
// the policy ("strap id").
std::vector<std::vector<std::string>> Feeds(const Provenance& p) {
  // Indexed like p.inputs. An entry left empty means that no tried change of that input moved
  // anything, which FormatInverseMap relies on to find the idle inputs.
  std::vector<std::vector<std::string>> feeds(p.inputs.size());
  // Walking RecordKeys keeps the report's order; a record the baseline did not have has no entry
  // in sources and is skipped.
  for (const std::string& key : RecordKeys()) {
    auto it = p.sources.find(key);
    if (it == p.sources.end()) continue;
    for (size_t offset = 0; offset < it->second.size(); ++offset)
      for (size_t input : it->second[offset]) {
        // Several bytes of one field often depend on the same input, so a name is added only once:
        // four moved bytes of a field give one entry.
        std::string field = FieldAt(key, offset);
        if (std::find(feeds[input].begin(), feeds[input].end(), field) == feeds[input].end())
          feeds[input].push_back(std::move(field));
      }
  }
  for (size_t o = 0; o < Outputs().size(); ++o)
    for (size_t input : p.outputSources[o]) feeds[input].push_back(Outputs()[o].name);
  return feeds;
}

// The inputs a field's bytes depend on, in input order.
std::vector<size_t> FieldInputs(const Provenance& p, const std::string& recordKey,
                                const Field& field) {
  // The set drops inputs that several bytes share and sorts the rest, which puts neighbouring
  // bytes side by side for JoinInputs.
  std::set<size_t> inputs;
  // Throws if the record has no sources, so callers check for the key first. The loop below also
  // stops at the record's real size, in case it is shorter than its layout.
  const auto& bytes = p.sources.at(recordKey);
  for (uint32_t i = field.offset; i < field.offset + field.size && i < bytes.size(); ++i)
    inputs.insert(bytes[i].begin(), bytes[i].end());
  return {inputs.begin(), inputs.end()};
}

}  // namespace

// Gives the note for one field: nothing for a record without provenance, the rule alone for a
// constant, and otherwise the inputs with their values, the decoded unit if there is one, and the
// rule.
std::string FieldSources(const Provenance& p, const std::string& recordKey, const Field& field,
                         const uint8_t* value) {
  if (!p.sources.count(recordKey)) return "";
  const std::vector<size_t> inputs = FieldInputs(p, recordKey, field);
  const FieldRule rule = RuleOf(recordKey, field);
  const std::string ruleNote = rule.text.empty() ? "" : " (rule: " + rule.text + ")";
  // No tried change moved the field. A rule that depends on inputs then says so, as the field may
  // need two inputs changed together; for other fields the rule text is the whole answer, or
  // "constant" when no rule is known.
  if (inputs.empty()) {
    if (!rule.fromInputs) return rule.text.empty() ? "constant" : rule.text;
    return "no single input moved it" + ruleNote;
  }
  const std::string unit = FieldUnitText(field, value);
  return JoinInputs(p, inputs, true) + (unit.empty() ? "" : " -> " + unit) + ruleNote;
}

nlohmann::json ProvenanceToJson(const Provenance& p) {
  using nlohmann::json;
  json fields = json::object();
  // A json object sorts its keys by name, so the layout's field order would be lost; these arrays
  // keep it beside the fields.
  json order = json::object();
  for (const RecordLayout* layout : AllLayouts()) {
    if (!p.sources.count(layout->key)) continue;
    json byName = json::object();
    json names = json::array();
    for (const Field& f : layout->fields) {
      byName[f.name] = {{"offset", f.offset},
                        {"size", f.size},
                        {"from", InputsJson(p, FieldInputs(p, layout->key, f))},
                        {"rule", RuleOf(layout->key, f).text}};
      names.push_back(f.name);
    }
    fields[layout->key] = std::move(byName);
    order[layout->key] = std::move(names);
  }
  json outputs = json::object();
  for (size_t o = 0; o < Outputs().size(); ++o)
    outputs[Outputs()[o].name] = {{"value", p.outputValues[o]},
                                  {"where", Outputs()[o].where},
                                  {"from", InputsJson(p, p.outputSources[o])}};
  // Worked out once for all inputs; feeds[i] belongs to p.inputs[i] in the loop below.
  const std::vector<std::vector<std::string>> feeds = Feeds(p);
  json inputs = json::array();
  for (size_t i = 0; i < p.inputs.size(); ++i) {
    json input = InputJson(p.inputs[i]);
    input["feeds"] = feeds[i];
    inputs.push_back(std::move(input));
  }
  json read = json::object();
  for (const auto& [family, bytes] : p.read) {
    // Turns the marks into a list of indices: false, true, true becomes [1, 2].
    json indices = json::array();
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i]) indices.push_back(i);
    read[family] = std::move(indices);
  }
  // The library makes an object of a list whose items are all pairs starting with a string, so
  // every item here has to keep that shape.
  return {{"method", "each input changed and the board booted again"},
          {"boots", p.boots},
          {"max_boots", p.maxBoots},
          {"changes_per_byte", p.changes},
          {"fields", std::move(fields)},
          {"field_order", std::move(order)},
          {"outputs", std::move(outputs)},
          {"inputs", std::move(inputs)},
          {"read", std::move(read)},
          {"unsettled", InputsJson(p, p.unsettled)},
          {"untried", InputsJson(p, p.untried)}};
}

namespace {

// Each output outside the policy: its value in the first boot and the inputs it depends on.
std::string FormatOutputs(const Provenance& p) {
  std::ostringstream out;
  out << "outputs outside the policy, and where each came from\n";
  for (size_t o = 0; o < Outputs().size(); ++o) {
    const std::vector<size_t>& from = p.outputSources[o];
    // A width holds only for the next item written, so it is set again for each column, while
    // std::left stays in force. Longer text is not cut; it pushes the later columns to the right.
    out << "  " << std::left << std::setw(12) << Outputs()[o].name << " " << std::setw(16)
        << p.outputValues[o] << " " << std::setw(30) << Outputs()[o].where << " <- "
        << (from.empty() ? "constant" : JoinInputs(p, from, true)) << "\n";
  }
  return out.str();
}

}  // namespace

ReadableAnnex ProvenanceAnnex(const Provenance& p) {
  ReadableAnnex annex;
  // p.boots counts the boots with a changed input, not the baseline or the boot that watched the
  // variable reads.
  annex.preface =
      "where each field came from (\"<-\", each input with its value, then the rule that maps "
      "the inputs to the field): found by "
      "booting " +
      std::to_string(p.boots) +
      " more times with each input changed, each until the policy was installed or, for an "
      "input read only after that, to its end (" +
      std::to_string(p.changes) +
      " changes of each byte the module read); a field of the module's own value shows its rule "
      "alone, one from inputs that no single change moved says so";
  // An input is listed here as soon as one of its changes was skipped, so the one being worked on
  // when the limit was reached can count too.
  if (!p.untried.empty())
    annex.preface += "\nexplain: stopped at its limit of " + std::to_string(p.maxBoots) +
                     " boots; " + std::to_string(p.untried.size()) +
                     " inputs were not tried (listed after the inputs)";
  // The callback holds a reference to p and reads it each time a field is printed, so the
  // Provenance must outlive the annex. The text for beforeTrace is made at once and has no such
  // tie.
  annex.fieldNote = [&p](const RecordLayout& record, const Field& field, const uint8_t* value) {
    return FieldSources(p, record.key, field, value);
  };
  annex.beforeTrace = FormatOutputs(p) + "\n" + FormatInverseMap(p);
  return annex;
}

std::string FormatInverseMap(const Provenance& p) {
  const std::vector<std::vector<std::string>> feeds = Feeds(p);

  std::ostringstream out;
  out << "inputs and the fields they feed (found by changing each input and booting again)\n";
  for (size_t i = 0; i < p.inputs.size();) {
    // Inputs that feed nothing are left for the lists further down. Since a group must share this
    // entry's nonempty feeds, none of them can slip into a group either.
    if (feeds[i].empty()) {
      ++i;
      continue;
    }
    // Neighbouring bytes of one family that feed the same fields share a line.
    std::vector<size_t> group = {i};
    // This compares position and feeds but not whether the indices follow on; JoinInputs sees to
    // that. Bytes 5 and 7 side by side with equal feeds share a line as "Setup[5], Setup[7]".
    while (i + group.size() < p.inputs.size() && p.inputs[i].index >= 0 &&
           p.inputs[i + group.size()].family == p.inputs[i].family &&
           feeds[i + group.size()] == feeds[i])
      group.push_back(i + group.size());
    std::string fields;
    for (const std::string& f : feeds[i]) fields += (fields.empty() ? "" : ", ") + f;
    out << "  " << JoinInputs(p, group) << " -> " << fields << "\n";
    i += group.size();
  }
  // Bytes that feed nothing: read by the module without effect on this board, or never read
  // (variables: as watched in the first boot; HOB data is not watched).
  for (const auto& [family, size, variable] : p.byteFamilies) {
    const auto watched = p.read.find(family);
    // Sized for the whole family and not just its inputs, because bytes that were never read have
    // no input but must still be reported.
    std::vector<bool> fed(size, false);
    for (size_t i = 0; i < p.inputs.size(); ++i)
      if (p.inputs[i].family == family && p.inputs[i].index >= 0 && !feeds[i].empty())
        fed[static_cast<size_t>(p.inputs[i].index)] = true;
    std::vector<size_t> readIdle, unread;
    for (size_t index = 0; index < size; ++index) {
      if (fed[index]) continue;
      // A family that was not watched, or an index past the end of its marks, counts as not read.
      const bool read =
          watched != p.read.end() && index < watched->second.size() && watched->second[index];
      (read ? readIdle : unread).push_back(index);
    }
    // The copy under the same name is needed because C++17 does not let a lambda capture a
    // structured binding directly. When the list covers the whole family the text is "all 8"
    // rather than "0-7".
    auto ranges = [size = size](const std::vector<size_t>& v) {
      return v.size() == size ? "all " + std::to_string(size) : Ranges(v);
    };
    // HOB bytes have no read marks, so those without effect all land in `unread`; the line
    // therefore says "without effect" and does not claim that they were never read.
    if (!variable) {
      if (!unread.empty())
        out << "  " << family << " bytes without effect on the policy: " << ranges(unread) << "\n";
      continue;
    }
    if (!readIdle.empty())
      out << "  " << family << " bytes read without effect on the policy: " << ranges(readIdle)
          << "\n";
    if (!unread.empty()) out << "  " << family << " bytes never read: " << ranges(unread) << "\n";
  }
  // A negative index marks a device value that is not part of a byte family or a GPIO, so nothing
  // from the family lists above is repeated here.
  std::vector<size_t> idle;
  for (size_t i = 0; i < p.inputs.size(); ++i)
    if (p.inputs[i].index < 0 && feeds[i].empty()) idle.push_back(i);
  if (!idle.empty())
    out << "  device values read without effect on the policy: " << JoinInputs(p, idle) << "\n";
  // GPIO inputs do have an index, so the list above misses them. They are not among the byte
  // families' variables either, and get a line of their own in input order.
  std::vector<size_t> idleGpios;
  for (size_t i = 0; i < p.inputs.size(); ++i)
    if (p.inputs[i].family == kGpioFamily && feeds[i].empty())
      idleGpios.push_back(static_cast<size_t>(p.inputs[i].index));
  if (!idleGpios.empty())
    out << "  GPIO levels read without effect on the policy: " << Ranges(idleGpios) << "\n";
  // An input can stand here and in the lines above as well: one of its changes may have moved a
  // field while another left a record missing or of a different size.
  if (!p.unsettled.empty())
    out << "  changes that left no policy to compare: " << JoinInputs(p, p.unsettled) << "\n";
  if (!p.untried.empty())
    out << "  not tried (the limit of " << p.maxBoots << " boots): " << JoinInputs(p, p.untried)
        << "\n";
  return out.str();
}

}  // namespace emu
