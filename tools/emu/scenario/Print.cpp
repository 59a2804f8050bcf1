// A scenario written back as JSON: numbers the reader takes in "0x..." form where hex reads
// better, variables in their shortest form.
#include "emu/scenario/Print.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "image/Hex.h"

namespace emu {
namespace {

using nlohmann::json;

// Builds the JSON in steps: the lists first, then one object with the keys written for every
// scenario, then the keys that depend on what the scenario holds. Counts and indices such as the
// bus or the call go out as plain numbers, while addresses, register values and statuses become
// hex strings.
json HexText(uint64_t value) { return image::Hex(value); }

json VariableJson(const Variable& v) {
  // The most common byte as the pattern, the rest as single bytes, if that is shorter.
  size_t counts[256] = {};
  for (uint8_t b : v.data) ++counts[b];
  // max_element returns the first of equal counts, so a tie takes the lowest byte value.
  const auto pattern =
      static_cast<uint8_t>(std::max_element(std::begin(counts), std::end(counts)) - counts);
  json j = {{"name", v.name}, {"guid", GuidText(v.guid)}};
  const size_t others = v.data.size() - counts[pattern];
  // Weighs each byte off the pattern as 28 characters against 2 hex digits for every byte of data.
  // Of 100 bytes, 7 others give 196 < 200 and take the pattern form; 8 give 224 and take plain
  // hex. Empty data gives 0 >= 0, so it is written as data too.
  if (others * 28 >= v.data.size() * 2) {
    j["data"] = image::HexBytes(v.data);
    return j;
  }
  j["size"] = v.data.size();
  j["pattern"] = pattern;
  json bytes = json::array();
  for (size_t i = 0; i < v.data.size(); ++i)
    if (v.data[i] != pattern) bytes.push_back({{"offset", i}, {"value", v.data[i]}});
  if (!bytes.empty()) j["bytes"] = std::move(bytes);
  return j;
}

json ByteSettingsJson(const std::vector<ByteSetting>& settings) {
  // Starting from an array keeps an empty list as [], where a default json value would be null and
  // fail the reader's array check.
  json list = json::array();
  for (const ByteSetting& b : settings)
    list.push_back({{"offset", HexText(b.offset)}, {"value", HexText(b.value)}});
  return list;
}

}  // namespace

json ScenarioToJson(const Scenario& s) {
  json pci = json::array();
  for (const PciSetting& p : s.pci)
    pci.push_back({{"bus", p.bus},
                   {"device", p.device},
                   {"function", p.function},
                   {"register", HexText(p.reg)},
                   {"width", p.width},
                   {"value", HexText(p.value)}});
  json variables = json::array();
  // Variables from a store are written under the same key as the others, and the reader refuses
  // two entries of one name and GUID there, so shadowed ones are left out.
  for (size_t i = 0; i < s.variables.size(); ++i)
    if (!VariableShadowed(s, i)) variables.push_back(VariableJson(s.variables[i]));
  json faults = json::array();
  for (const Fault& f : s.faults)
    faults.push_back(
        {{"service", ServiceName(f.service)}, {"call", f.call}, {"status", HexText(f.status)}});
  json j = {
      {"file_handle", HexText(s.fileHandle)},
      {"instruction_budget", s.instructionBudget},
      {"cpuid",
       {{"eax", HexText(s.cpuid.eax)},
        {"ebx", HexText(s.cpuid.ebx)},
        {"ecx", HexText(s.cpuid.ecx)},
        {"edx", HexText(s.cpuid.edx)}}},
      {"pci", std::move(pci)},
      {"gpio_high", s.gpioHigh},
      {"board_window", ByteSettingsJson(s.boardWindow)},
      {"cmos", ByteSettingsJson(s.cmos)},
      {"acpi_timer",
       {{"present", s.acpiTimer.present},
        {"start", HexText(s.acpiTimer.start)},
        {"ticks_per_read", s.acpiTimer.ticksPerRead}}},
      {"tpm_access", s.tpmAccess ? json(*s.tpmAccess) : json(nullptr)},
      {"variable_service", s.variableService},
      {"variables", std::move(variables)},
      {"hob_list_status", HexText(s.hobListStatus)},
      {"faults", std::move(faults)},
  };
  if (!s.acpiTimer.ticksPattern.empty())
    j["acpi_timer"]["ticks_pattern"] = s.acpiTimer.ticksPattern;
  // Written only if it was given, since the reader sets loadAddressGiven whenever the key is
  // there.
  if (s.loadAddressGiven) j["load_address"] = HexText(s.loadAddress);
  // The reader refuses a scenario with both keys, so just one of them is written.
  if (s.rawHobList) {
    j["raw_hob_list"] = image::HexBytes(*s.rawHobList);
  } else {
    json hobs = json::array();
    for (const HobEntry& h : s.hobs) {
      json hob = {{"type", HexText(h.type)}};
      if (h.guid) hob["guid"] = GuidText(*h.guid);
      if (!h.data.empty()) hob["data"] = image::HexBytes(h.data);
      if (h.length) hob["length"] = *h.length;
      hobs.push_back(std::move(hob));
    }
    j["hobs"] = std::move(hobs);
  }
  return j;
}

}  // namespace emu
