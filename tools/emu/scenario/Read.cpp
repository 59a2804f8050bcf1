// The scenario reader: each key of the file parsed into the Scenario it sets, every value
// checked where it is read.
#include "emu/scenario/Read.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "DuplicateKeys.h"
#include "HobFormat.h"
#include "JsonNode.h"
#include "emu/scenario/HobList.h"
#include "image/Te.h"
#include "image/VariableStore.h"

namespace emu {
namespace {

using nlohmann::json;
using scenario_json::Fail;
using scenario_json::Node;

constexpr size_t kMaxVariableSize = 1 << 20;
// All variables together, those of a variable store included: far above a flash store's few
// hundred KiB, and a bound on what a scenario of many large variables costs.
constexpr size_t kMaxVariablesSize = 16 << 20;
// A variable's name in UTF-8, and a variable store's path.
constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxPathBytes = 4096;
// The largest scenario file read: its JSON takes several times its size in memory.
constexpr uint64_t kMaxScenarioFileBytes = 4 << 20;

CpuidLeaf1 ParseCpuid(const Node& n) {
  n.ExpectObject({"eax", "ebx", "ecx", "edx"});
  CpuidLeaf1 c;
  if (n.Has("eax")) c.eax = n.At("eax").U32();
  if (n.Has("ebx")) c.ebx = n.At("ebx").U32();
  if (n.Has("ecx")) c.ecx = n.At("ecx").U32();
  if (n.Has("edx")) c.edx = n.At("edx").U32();
  return c;
}

PciSetting ParsePci(const Node& n) {
  n.ExpectObject({"bus", "device", "function", "register", "width", "value"});
  PciSetting p;
  p.bus = static_cast<uint8_t>(n.Required("bus").Unsigned(255));
  p.device = static_cast<uint8_t>(n.Required("device").Unsigned(31));
  p.function = static_cast<uint8_t>(n.Required("function").Unsigned(7));
  p.reg = static_cast<uint16_t>(n.Required("register").Unsigned(4095));
  Node width = n.Required("width");
  uint64_t w = width.Unsigned(32);
  if (w != 8 && w != 16 && w != 32) Fail(width.Path(), "expected 8, 16 or 32");
  p.width = static_cast<uint8_t>(w);
  if (p.reg + w / 8 > 4096) Fail(width.Path(), "register runs past the 4 KiB config space");
  p.value =
      static_cast<uint32_t>(n.Required("value").Unsigned(w == 32 ? 0xFFFFFFFFu : (1u << w) - 1));
  return p;
}

ByteSetting ParseByteSetting(const Node& n) {
  n.ExpectObject({"offset", "value"});
  return {n.Required("offset").Byte(), n.Required("value").Byte()};
}

AcpiTimer ParseAcpiTimer(const Node& n) {
  n.ExpectObject({"present", "start", "ticks_per_read", "ticks_pattern"});
  AcpiTimer t;
  if (n.Has("present")) t.present = n.At("present").Bool();
  if (n.Has("start")) t.start = static_cast<uint32_t>(n.At("start").Unsigned(kAcpiTimerMask));
  if (n.Has("ticks_per_read"))
    t.ticksPerRead = static_cast<uint32_t>(n.At("ticks_per_read").Unsigned(kAcpiTimerMask));
  if (n.Has("ticks_pattern")) {
    for (const Node& ticks : n.At("ticks_pattern").Elements())
      t.ticksPattern.push_back(static_cast<uint32_t>(ticks.Unsigned(kAcpiTimerMask)));
  }
  return t;
}

std::vector<uint8_t> PatternBytes(const Node& pattern, size_t size) {
  const json& v = pattern.Value();
  std::vector<uint8_t> bytes(size, 0);
  if (v.is_string() && v.get<std::string>() == "index") {
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i);
  } else if (v.is_string() && v.get<std::string>() == "zero") {
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 255) {
    std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(v.get<uint64_t>()));
  } else if (v.is_string() && v.get<std::string>().rfind("0x", 0) == 0) {
    std::fill(bytes.begin(), bytes.end(), pattern.Byte());
  } else {
    Fail(pattern.Path(), "expected \"index\", \"zero\" or 0-255");
  }
  return bytes;
}

Variable ParseVariable(const Node& n) {
  n.ExpectObject({"name", "guid", "data", "size", "pattern", "bytes"});
  Variable var;
  var.name = n.Required("name").Name(kMaxNameBytes);
  var.guid = n.Required("guid").GuidValue();
  if (n.Has("data")) {
    if (n.Has("size") || n.Has("pattern")) Fail(n.Path(), "give either data or size with pattern");
    var.data = n.At("data").Hex();
    if (var.data.size() > kMaxVariableSize) Fail(n.At("data").Path(), "longer than 1 MiB");
  } else if (n.Has("size")) {
    size_t size = n.At("size").Unsigned(kMaxVariableSize);
    var.data =
        n.Has("pattern") ? PatternBytes(n.At("pattern"), size) : std::vector<uint8_t>(size, 0);
  } else {
    Fail(n.Path(), "needs data or size");
  }
  // Single bytes set on top of the content, e.g. a few setup options in a zero pattern.
  if (n.Has("bytes")) {
    for (const Node& b : n.At("bytes").Elements()) {
      b.ExpectObject({"offset", "value"});
      Node offset = b.Required("offset");
      uint64_t at = offset.Unsigned(kMaxVariableSize);
      if (at >= var.data.size())
        Fail(offset.Path(),
             "past the end of the " + std::to_string(var.data.size()) + "-byte variable");
      var.data[at] = b.Required("value").Byte();
    }
  }
  return var;
}

HobEntry ParseHob(const Node& n) {
  n.ExpectObject({"type", "guid", "data", "length"});
  HobEntry h;
  h.type = static_cast<uint16_t>(n.Required("type").Unsigned(0xFFFF));
  if (n.Has("guid")) {
    if (h.type != kGuidHobType)
      Fail(n.At("guid").Path(), "only a GUID-extension HOB (type 4) has a name");
    h.guid = n.At("guid").GuidValue();
  } else if (h.type == kGuidHobType) {
    Fail(n.Path() + ".guid", "required for a GUID-extension HOB (type 4)");
  }
  if (n.Has("data")) h.data = n.At("data").Hex();
  if (n.Has("length")) {
    h.length = static_cast<uint16_t>(n.At("length").Unsigned(0xFFFF));
  } else if (HobEncodedSize(h) > 0xFFFF) {
    Fail(n.Path() + ".data", "the HOB would be longer than 65535 bytes");
  }
  return h;
}

Fault ParseFault(const Node& n) {
  n.ExpectObject({"service", "call", "status", "after_work"});
  Fault f;
  Node service = n.Required("service");
  std::string name = service.String();
  int index = 0;
  while (index < kServiceCount && name != ServiceName(static_cast<Service>(index))) ++index;
  if (index == kServiceCount)
    Fail(service.Path(), "unknown service \"" + scenario_json::Excerpt(name) +
                             "\" (LocatePpi, GetVariable, GetHobList, AllocatePool or InstallPpi)");
  f.service = static_cast<Service>(index);
  Node call = n.Required("call");
  f.call = call.U32();
  if (f.call < 1) Fail(call.Path(), "out of range (calls count from 1)");
  f.status = n.Required("status").U32();
  if (n.Has("after_work")) f.afterWork = n.At("after_work").Bool();
  return f;
}

// The variables the firmware returns from the store file at n's path, relative to
// baseDirectory, in store order (image::ReturnedRecords); a store with a fault is refused,
// naming each.
std::vector<Variable> LoadVariableStore(const Node& n, const std::string& baseDirectory) {
  const std::string path = (std::filesystem::path(baseDirectory) / n.Name(kMaxPathBytes)).string();
  std::vector<uint8_t> bytes;
  image::VariableStore store;
  try {
    bytes = image::ReadFile(path);
  } catch (const image::FormatError& e) {
    Fail(n.Path(), e.what());
  }
  try {
    store = image::ReadVariableStore(bytes);
  } catch (const image::FormatError& e) {
    Fail(n.Path(), path + ": " + e.what());
  }
  // A malformed record would make the board answer other variables than the firmware finds.
  if (!store.faults.empty()) {
    std::string faults = store.faults.front();
    for (size_t i = 1; i < store.faults.size(); ++i) faults += "; " + store.faults[i];
    Fail(n.Path(), path + ": " + faults);
  }
  std::vector<Variable> variables;
  for (size_t i : image::ReturnedRecords(store)) {
    const image::StoredVariable& v = store.records[i];
    variables.push_back({image::VariableNameUtf8(v.name), v.guid, v.data});
  }
  return variables;
}

template <typename T, typename F>
std::vector<T> ParseList(const Node& n, F parseOne) {
  std::vector<T> out;
  for (const Node& element : n.Elements()) out.push_back(parseOne(element));
  return out;
}

// The variables, refused as soon as their contents together pass kMaxVariablesSize (`before`
// bytes are held already, by a variable store).
std::vector<Variable> ParseVariables(const Node& n, size_t before) {
  std::vector<Variable> out;
  size_t total = before;
  n.EachElement([&](const Node& element) {
    out.push_back(ParseVariable(element));
    total += out.back().data.size();
    if (total > kMaxVariablesSize)
      Fail(element.Path(), "the variables hold more than " +
                               std::to_string(kMaxVariablesSize >> 20) + " MiB together");
  });
  return out;
}

// A second variable of one name and GUID would never be found.
void CheckDistinctVariables(const std::vector<Variable>& variables) {
  std::unordered_map<std::string, size_t> first;  // name, NUL, GUID: a name holds no NUL
  for (size_t i = 0; i < variables.size(); ++i) {
    const Variable& v = variables[i];
    auto [at, added] = first.try_emplace(v.name + '\0' + GuidText(v.guid), i);
    if (!added)
      Fail("variables[" + std::to_string(i) + "]",
           "a second variable \"" + v.name + "\" " + GuidText(v.guid) +
               " (the first is variables[" + std::to_string(at->second) + "])");
  }
}

void CheckDistinctFaults(const std::vector<Fault>& faults) {
  for (size_t i = 0; i < faults.size(); ++i)
    for (size_t k = 0; k < i; ++k)
      if (faults[i].service == faults[k].service && faults[i].call == faults[k].call)
        Fail("faults[" + std::to_string(i) + "]",
             "same service and call as faults[" + std::to_string(k) + "]");
}

[[noreturn]] void FailHobListSize(const std::string& path, const std::string& takes) {
  Fail(path, "the HOB list takes " + takes + " bytes, more than the " +
                 std::to_string(kMaxHobListSize) + " the foundation holds");
}

// The HOBs, refused at the first that takes the list (with its end) past kMaxHobListSize.
std::vector<HobEntry> ParseHobs(const Node& n) {
  std::vector<HobEntry> out;
  size_t hobBytes = kHobHeaderSize;
  n.EachElement([&](const Node& element) {
    out.push_back(ParseHob(element));
    hobBytes += HobEncodedSize(out.back());
    if (hobBytes > kMaxHobListSize)
      FailHobListSize(element.Path(), "at least " + std::to_string(hobBytes));
  });
  return out;
}

// The keys of the image's placement and run: load_address, file_handle, instruction_budget.
void ParseRun(const Node& root, Scenario& s) {
  if (root.Has("load_address")) {
    s.loadAddress = root.At("load_address").U32();
    s.loadAddressGiven = true;
  }
  if (root.Has("file_handle")) s.fileHandle = root.At("file_handle").U32();
  if (root.Has("instruction_budget")) {
    Node budget = root.At("instruction_budget");
    s.instructionBudget = budget.Unsigned(std::numeric_limits<uint64_t>::max());
    if (s.instructionBudget == 0) Fail(budget.Path(), "out of range (at least 1)");
  }
}

// The keys of the board's devices.
void ParseDevices(const Node& root, Scenario& s) {
  if (root.Has("cpuid")) s.cpuid = ParseCpuid(root.At("cpuid"));
  if (root.Has("pci")) s.pci = ParseList<PciSetting>(root.At("pci"), ParsePci);
  if (root.Has("gpio_high"))
    s.gpioHigh = ParseList<uint8_t>(
        root.At("gpio_high"), [](const Node& n) { return static_cast<uint8_t>(n.Unsigned(95)); });
  if (root.Has("board_window"))
    s.boardWindow = ParseList<ByteSetting>(root.At("board_window"), ParseByteSetting);
  if (root.Has("cmos")) s.cmos = ParseList<ByteSetting>(root.At("cmos"), ParseByteSetting);
  if (root.Has("acpi_timer")) s.acpiTimer = ParseAcpiTimer(root.At("acpi_timer"));
  if (root.Has("tpm_access") && !root.At("tpm_access").Value().is_null())
    s.tpmAccess = ParseList<uint8_t>(root.At("tpm_access"), [](const Node& n) { return n.Byte(); });
}

// The keys of the foundation's services: variables, HOBs, faults.
void ParseFoundation(const Node& root, const std::string& baseDirectory, Scenario& s) {
  if (root.Has("variable_service")) s.variableService = root.At("variable_service").Bool();
  std::vector<Variable> stored;
  size_t storedBytes = 0;
  if (root.Has("variable_store")) {
    stored = LoadVariableStore(root.At("variable_store"), baseDirectory);
    for (const Variable& v : stored) storedBytes += v.data.size();
    if (storedBytes > kMaxVariablesSize)
      Fail("variable_store", "its variables hold more than " +
                                 std::to_string(kMaxVariablesSize >> 20) + " MiB together");
  }
  if (root.Has("variables")) {
    s.variables = ParseVariables(root.At("variables"), storedBytes);
    CheckDistinctVariables(s.variables);
  }
  // First, so that a `variables` entry of the same name and GUID takes precedence.
  s.variables.insert(s.variables.begin(), stored.begin(), stored.end());
  s.storeVariables = stored.size();
  if (root.Has("hobs")) {
    if (root.Has("raw_hob_list")) Fail("hobs", "give either hobs or raw_hob_list");
    s.hobs = ParseHobs(root.At("hobs"));
  }
  if (root.Has("raw_hob_list")) {
    s.rawHobList = root.At("raw_hob_list").Hex();
    if (s.rawHobList->size() > kMaxHobListSize)
      FailHobListSize("raw_hob_list", std::to_string(s.rawHobList->size()));
  }
  if (root.Has("hob_list_status")) s.hobListStatus = root.At("hob_list_status").U32();
  if (root.Has("faults")) {
    s.faults = ParseList<Fault>(root.At("faults"), ParseFault);
    CheckDistinctFaults(s.faults);
  }
}

}  // namespace

Scenario ParseScenario(const json& j, const std::string& baseDirectory) {
  Node root(j, "");
  if (!j.is_object()) Fail("scenario", "expected an object");
  root.ExpectObject({"load_address", "file_handle", "instruction_budget", "cpuid", "pci",
                     "gpio_high", "board_window", "cmos", "acpi_timer", "tpm_access",
                     "variable_service", "variables", "variable_store", "hobs", "raw_hob_list",
                     "hob_list_status", "faults"});
  Scenario s;
  ParseRun(root, s);
  ParseDevices(root, s);
  ParseFoundation(root, baseDirectory, s);
  return s;
}

Scenario LoadScenarioFile(const std::string& path) {
  std::vector<uint8_t> text;
  try {
    text = image::ReadFile(path, kMaxScenarioFileBytes);
  } catch (const image::FormatError& e) {
    // "PATH: cannot open: REASON", "PATH: cannot read a FIFO; ...", said about the scenario.
    std::string fault = std::string(e.what()).substr(path.size() + 2);
    if (fault.starts_with("cannot open: ")) fault.erase(0, 13);
    throw ScenarioError(path + ": cannot open the scenario file: " + fault);
  }
  json j;
  try {
    CheckDuplicateKeys(text);
    j = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {  // a syntax error, or a number too large for a double
    // The parser's message quotes the token it stopped in, which may be a megabyte long.
    throw ScenarioError(path + ": not valid JSON (" + scenario_json::Excerpt(e.what(), 300) + ")");
  } catch (const ScenarioError& e) {
    throw ScenarioError(path + ": " + e.what());
  }
  try {
    return ParseScenario(j, std::filesystem::path(path).parent_path().string());
  } catch (const ScenarioError& e) {
    throw ScenarioError(path + ": " + e.what());
  }
}

}  // namespace emu
