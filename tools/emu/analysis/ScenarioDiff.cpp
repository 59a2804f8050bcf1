// The inputs in which two scenarios differ: variable and HOB bytes by offset, every other key
// as the effective scenario writes it.
#include <nlohmann/json.hpp>

#include "emu/analysis/Diff.h"
#include "emu/scenario/Print.h"
#include "image/Hex.h"

namespace emu {
namespace {

// The differing bytes of one variable or HOB's data, each run of neighbours on one line:
// "Setup[491] 0x00 -> 0x02", "Setup[10-20]: 11 bytes".
void CompareBytes(const std::string& family, const std::vector<uint8_t>& a,
                  const std::vector<uint8_t>& b, std::vector<std::string>& out) {
  // Sizes are reported on their own line, and then only the common length is compared, so the
  // longer side's tail is never listed byte by byte.
  if (a.size() != b.size())
    out.push_back(family + ": " + std::to_string(a.size()) + " -> " + std::to_string(b.size()) +
                  " bytes");
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common;) {
    if (a[i] == b[i]) {
      ++i;
      continue;
    }
    // k ends one past the run. For 1 2 3 4 against 1 9 8 4 the run starts at i = 1 and stops at k
    // = 3, giving "[1-2]: 2 bytes".
    size_t k = i + 1;
    while (k < common && a[k] != b[k]) ++k;
    out.push_back(k - i == 1 ? family + "[" + std::to_string(i) + "] " + image::Hex(a[i], 2) +
                                   " -> " + image::Hex(b[i], 2)
                             : family + "[" + std::to_string(i) + "-" + std::to_string(k - 1) +
                                   "]: " + std::to_string(k - i) + " bytes");
    i = k;
  }
}

// Matches on name and GUID together and returns the first hit, or null. The pointer refers into
// `s` and lives no longer than its variable list.
const Variable* FindVariable(const Scenario& s, const Variable& like) {
  for (const Variable& v : s.variables)
    if (v.name == like.name && v.guid == like.guid) return &v;
  return nullptr;
}

// Goes through both sides, since either may hold variables the other lacks. One whose GUID changed
// appears twice, as only in the first and only in the second.
void CompareVariables(const Scenario& a, const Scenario& b, std::vector<std::string>& out) {
  for (const Variable& v : a.variables) {
    const Variable* other = FindVariable(b, v);
    if (!other)
      out.push_back("variable " + v.name + ": only in the first scenario");
    else
      CompareBytes(v.name, v.data, other->data, out);
  }
  for (const Variable& v : b.variables)
    if (!FindVariable(a, v)) out.push_back("variable " + v.name + ": only in the second scenario");
}

// Pairs HOBs by position, so an entry inserted at the front shifts all later comparisons. Surplus
// entries show only in the count.
void CompareHobs(const Scenario& a, const Scenario& b, std::vector<std::string>& out) {
  if (a.hobs.size() != b.hobs.size())
    out.push_back("hobs: " + std::to_string(a.hobs.size()) + " -> " +
                  std::to_string(b.hobs.size()) + " entries");
  for (size_t i = 0; i < std::min(a.hobs.size(), b.hobs.size()); ++i) {
    const std::string name = "hobs[" + std::to_string(i) + "]";
    if (a.hobs[i].type != b.hobs[i].type || a.hobs[i].guid != b.hobs[i].guid)
      out.push_back(name + ": another type or GUID");
    CompareBytes(name, a.hobs[i].data, b.hobs[i].data, out);
  }
}

}  // namespace

std::vector<std::string> ScenarioDifferences(const Scenario& a, const Scenario& b) {
  std::vector<std::string> out;
  CompareVariables(a, b, out);
  CompareHobs(a, b, out);
  const nlohmann::json ja = ScenarioToJson(a);
  const nlohmann::json jb = ScenarioToJson(b);
  for (const auto& [key, value] : ja.items()) {
    // Already compared byte by byte above; dumping them here would repeat each difference as a
    // whole array.
    if (key == "variables" || key == "hobs") continue;
    // A key missing from the second scenario is compared as null and printed so, as in "key 5 ->
    // null".
    const nlohmann::json other = jb.contains(key) ? jb[key] : nlohmann::json();
    if (value != other) out.push_back(key + " " + value.dump() + " -> " + other.dump());
  }
  // The first loop walks only the first scenario's keys, so those found only in the second are
  // picked up here.
  for (const auto& [key, value] : jb.items())
    if (!ja.contains(key)) out.push_back(key + " (none) -> " + value.dump());
  return out;
}

}  // namespace emu
