/*
 * Reads a test scenario from JSON, checks it strictly, and can write it back as JSON.
 * LoadScenarioFile parses the text and hands it to ParseScenario, which walks it through Node
 * objects that know their own path, so that a ScenarioError names the exact place of a mistake.
 * BuildHobList turns the parsed HOBs into bytes and shares HobEncodedSize with the size check in
 * ParseScenario, so both agree on the length. After a run, ScenarioNotes compares the scenario
 * with the report and points out entries that had no effect or look mistaken.
 */
#include "emu/Scenario.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "emu/Report.h"
#include "image/Guids.h"
#include "image/Hex.h"
#include "image/Te.h"
#include "image/VariableStore.h"

namespace emu {
namespace {

using nlohmann::json;

constexpr size_t kMaxVariableSize = 1 << 20;
constexpr uint16_t kGuidHobType = 0x0004;
constexpr uint16_t kEndOfHobListType = 0xFFFF;
constexpr size_t kHobHeaderSize = 8;
// The 8-byte common header followed by the 16-byte GUID.
constexpr size_t kGuidHobHeaderSize = 24;

// Indexed by the value of Service, and ParseFault casts an index found here back to Service, so
// the order must be that of the enum.
constexpr const char* kServiceNames[kServiceCount] = {"LocatePpi", "GetVariable", "GetHobList",
                                                      "AllocatePool", "InstallPpi"};

[[noreturn]] void Fail(const std::string& path, const std::string& fault) {
  throw ScenarioError(path + ": " + fault);
}

// A JSON value with its path, for messages such as `pci[2].width: expected 8, 16 or 32`.
class Node {
 public:
  Node(const json& value, std::string path) : value_(value), path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  const json& Value() const { return value_; }

  // Checks that this is an object holding only the given keys.
  void ExpectObject(std::initializer_list<const char*> keys) const {
    // Has answers false for a value that is not an object, so without this check a wrong type
    // could pass as an object with no keys set.
    if (!value_.is_object()) Fail(path_, "expected an object");
    for (const auto& [key, unused] : value_.items()) {
      bool known = false;
      for (const char* k : keys) known = known || key == k;
      if (!known) Fail(Child(key), "unknown key");
    }
  }

  bool Has(const char* key) const { return value_.contains(key); }
  // The key must exist: otherwise the JSON library throws its own exception, not a ScenarioError.
  // Callers ask Has first or use Required.
  Node At(const char* key) const { return Node(value_.at(key), Child(key)); }
  Node Required(const char* key) const {
    if (!Has(key)) Fail(Child(key), "required");
    return At(key);
  }

  std::vector<Node> Elements() const {
    if (!value_.is_array()) Fail(path_, "expected an array");
    std::vector<Node> out;
    for (size_t i = 0; i < value_.size(); ++i)
      out.emplace_back(value_[i], path_ + "[" + std::to_string(i) + "]");
    return out;
  }

  // Takes a JSON integer or a hex string, both held to 0-max. A number with a fraction part, even
  // 8.0, is not an integer to the library and is refused. A negative number skips the inner return
  // and ends in the range error.
  uint64_t Unsigned(uint64_t max) const {
    if (value_.is_string()) return HexUnsigned(max);
    if (!value_.is_number_integer()) Fail(path_, "expected an integer (or a \"0x...\" string)");
    // A scenario built in code holds signed integers even where they are not negative.
    if (value_.is_number_unsigned() || value_.get<int64_t>() >= 0) {
      uint64_t v = value_.get<uint64_t>();
      if (v <= max) return v;
    }
    Fail(path_, "out of range (0-" + std::to_string(max) + ")");
  }
  // The limit makes the narrowing cast lossless; Byte works the same way.
  uint32_t U32() const { return static_cast<uint32_t>(Unsigned(0xFFFFFFFFu)); }
  uint8_t Byte() const { return static_cast<uint8_t>(Unsigned(0xFF)); }

  bool Bool() const {
    if (!value_.is_boolean()) Fail(path_, "expected true or false");
    return value_.get<bool>();
  }

  std::string String() const {
    if (!value_.is_string()) Fail(path_, "expected a string");
    return value_.get<std::string>();
  }

  std::vector<uint8_t> Hex() const {
    // String runs first, so a value of the wrong type is reported as such before its digits are
    // looked at.
    image::ParsedHexBytes parsed = image::ParseHexBytes(String());
    if (parsed.oddLength) Fail(path_, "hex string of odd length");
    if (parsed.badDigit)
      Fail(path_, "bad hex digit at position " + std::to_string(*parsed.badDigit));
    return std::move(parsed.bytes);
  }

  Guid GuidValue() const {
    auto guid = ParseGuid(String());
    if (!guid) Fail(path_, "expected a GUID like " + GuidText(image::kReadOnlyVariablePpiGuid));
    return *guid;
  }

 private:
  // An integer written as a "0x..." string.
  uint64_t HexUnsigned(uint64_t max) const {
    const std::string text = value_.get<std::string>();
    // Between 3 and 18 characters means 1 to 16 digits after the prefix, so the value below cannot
    // overflow 64 bits.
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
      Fail(path_, "expected an integer or a \"0x...\" string of 1-16 hex digits");
    // Each digit moves the earlier ones up by four bits: "0x1F" gives 1, then 1 * 16 + 15 = 31.
    uint64_t v = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      const int digit = image::HexDigit(text[i]);
      if (digit < 0) Fail(path_, "bad hex digit in \"" + text + "\"");
      v = v << 4 | static_cast<uint64_t>(digit);
    }
    if (v > max) Fail(path_, "out of range (0-" + std::to_string(max) + ")");
    return v;
  }
  // The root has an empty path, so its keys are named "cpuid" and not ".cpuid".
  std::string Child(const std::string& key) const {
    return path_.empty() ? key : path_ + "." + key;
  }

  // Only a reference: the JSON document must outlive every Node made from it, so a Node must not
  // be built on a temporary.
  const json& value_;
  std::string path_;
};

// Registers that are not given keep the defaults of CpuidLeaf1.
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
  // The last byte touched must lie inside the space: a 32-bit access at 4092 ends at 4096 and
  // passes, while one at 4094 would end at 4098 and is refused.
  if (p.reg + w / 8 > 4096) Fail(width.Path(), "register runs past the 4 KiB config space");
  // The value must fit the width, for example 255 for 8 bits. Width 32 is treated apart because
  // shifting a 32-bit 1 by 32 is undefined.
  p.value =
      static_cast<uint32_t>(n.Required("value").Unsigned(w == 32 ? 0xFFFFFFFFu : (1u << w) - 1));
  return p;
}

ByteSetting ParseByteSetting(const Node& n) {
  n.ExpectObject({"offset", "value"});
  // Braced initialisers are evaluated from left to right, so a faulty offset is reported before a
  // faulty value.
  return {n.Required("offset").Byte(), n.Required("value").Byte()};
}

// Start and tick counts are held to 24 bits. Settings left out keep the defaults of AcpiTimer.
AcpiTimer ParseAcpiTimer(const Node& n) {
  n.ExpectObject({"present", "start", "ticks_per_read", "ticks_pattern"});
  AcpiTimer t;
  if (n.Has("present")) t.present = n.At("present").Bool();
  if (n.Has("start")) t.start = static_cast<uint32_t>(n.At("start").Unsigned(0xFFFFFF));
  if (n.Has("ticks_per_read"))
    t.ticksPerRead = static_cast<uint32_t>(n.At("ticks_per_read").Unsigned(0xFFFFFF));
  if (n.Has("ticks_pattern")) {
    for (const Node& ticks : n.At("ticks_pattern").Elements())
      t.ticksPattern.push_back(static_cast<uint32_t>(ticks.Unsigned(0xFFFFFF)));
  }
  return t;
}

std::vector<uint8_t> PatternBytes(const Node& pattern, size_t size) {
  const json& v = pattern.Value();
  // Starts as zeros, so the "zero" pattern has nothing left to do in its branch.
  std::vector<uint8_t> bytes(size, 0);
  if (v.is_string() && v.get<std::string>() == "index") {
    // The cast wraps the count, so byte 255 is 0xFF and byte 256 is 0 again.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i);
  } else if (v.is_string() && v.get<std::string>() == "zero") {
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 255) {
    std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(v.get<uint64_t>()));
  } else if (v.is_string() && v.get<std::string>().rfind("0x", 0) == 0) {
    // Reached only by strings that begin with "0x"; Byte then checks the digits and the 0-255
    // range.
    std::fill(bytes.begin(), bytes.end(), pattern.Byte());
  } else {
    Fail(pattern.Path(), "expected \"index\", \"zero\" or 0-255");
  }
  return bytes;
}

// The content comes from exactly one source, either "data" or "size" with an optional pattern. A
// size alone gives zeros, and a pattern alone is refused because it has no length.
Variable ParseVariable(const Node& n) {
  n.ExpectObject({"name", "guid", "data", "size", "pattern", "bytes"});
  Variable var;
  var.name = n.Required("name").String();
  var.guid = n.Required("guid").GuidValue();
  if (n.Has("data")) {
    if (n.Has("size") || n.Has("pattern")) Fail(n.Path(), "give either data or size with pattern");
    var.data = n.At("data").Hex();
    if (var.data.size() > kMaxVariableSize) Fail(n.At("data").Path(), "longer than 1 MiB");
  } else if (n.Has("size")) {
    // The limit is checked before the vector is allocated, so a mistyped size fails with a message
    // instead of a huge allocation.
    size_t size = n.At("size").Unsigned(kMaxVariableSize);
    var.data =
        n.Has("pattern") ? PatternBytes(n.At("pattern"), size) : std::vector<uint8_t>(size, 0);
  } else {
    Fail(n.Path(), "needs data or size");
  }
  // Single bytes set on top of the content, e.g. a few setup options in a zero pattern.
  if (n.Has("bytes")) {
    // Applied in list order after the content is in place, so a later entry for the same offset
    // wins. An offset cannot make the variable longer, and a variable of length 0 accepts none.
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

// Gives the bytes a HOB takes in the built list. Without a given length the size is rounded up to
// a multiple of 8: a GUID HOB with 5 data bytes has 24 + 5 = 29 and takes 32. A given length is
// used unrounded, but never below the 8-byte header, so a length of 3 still takes 8 bytes.
size_t HobEncodedSize(const HobEntry& h) {
  size_t natural = (h.type == kGuidHobType ? kGuidHobHeaderSize : kHobHeaderSize) + h.data.size();
  if (h.length) return std::max<size_t>(*h.length, kHobHeaderSize);
  return (natural + 7) & ~size_t{7};
}

HobEntry ParseHob(const Node& n) {
  n.ExpectObject({"type", "guid", "data", "length"});
  HobEntry h;
  h.type = static_cast<uint16_t>(n.Required("type").Unsigned(0xFFFF));
  // The GUID is tied to the type in both directions: type 4 must have one and other types must
  // not.
  if (n.Has("guid")) {
    if (h.type != kGuidHobType)
      Fail(n.At("guid").Path(), "only a GUID-extension HOB (type 4) has a name");
    h.guid = n.At("guid").GuidValue();
  } else if (h.type == kGuidHobType) {
    Fail(n.Path() + ".guid", "required for a GUID-extension HOB (type 4)");
  }
  if (n.Has("data")) h.data = n.At("data").Hex();
  // A given length is not compared with the data; BuildHobList cuts or pads the HOB to it. Without
  // one, the rounded size has to fit the 16-bit length field, which allows at most 65520 data
  // bytes in a HOB without a GUID.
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
  // Searches the name table; reaching kServiceCount means that the name is unknown. The index
  // found doubles as the Service value.
  int index = 0;
  while (index < kServiceCount && name != kServiceNames[index]) ++index;
  if (index == kServiceCount)
    Fail(service.Path(), "unknown service \"" + name +
                             "\" (LocatePpi, GetVariable, GetHobList, AllocatePool or InstallPpi)");
  f.service = static_cast<Service>(index);
  Node call = n.Required("call");
  f.call = call.U32();
  // U32 would let 0 through, but the first call has number 1.
  if (f.call < 1) Fail(call.Path(), "out of range (calls count from 1)");
  f.status = n.Required("status").U32();
  if (n.Has("after_work")) f.afterWork = n.At("after_work").Bool();
  return f;
}

// The live variables of the store file at n's path, relative to baseDirectory, in store order.
std::vector<Variable> LoadVariableStore(const Node& n, const std::string& baseDirectory) {
  // A relative name is taken from baseDirectory, while an absolute one replaces it, as the path
  // operator does.
  const std::string path = (std::filesystem::path(baseDirectory) / n.String()).string();
  std::vector<uint8_t> bytes;
  image::VariableStore store;
  try {
    bytes = image::ReadFile(path);
  } catch (const image::FormatError& e) {
    Fail(n.Path(), e.what());
  }
  // Kept apart from reading the file so that the message for a malformed store can be given the
  // path in front.
  try {
    store = image::ReadVariableStore(bytes);
  } catch (const image::FormatError& e) {
    Fail(n.Path(), path + ": " + e.what());
  }
  std::vector<Variable> variables;
  for (const image::StoredVariable& v : store.records) {
    // Records the store does not count as live are dropped here and cannot reach the scenario.
    if (v.Live()) variables.push_back({image::VariableNameUtf8(v.name), v.guid, v.data});
  }
  return variables;
}

// A parser callback that refuses a key given twice in one object, naming its path (the JSON
// library itself would keep the last one).
json::parser_callback_t DuplicateKeyCheck() {
  struct Frame {
    bool array = false;
    size_t elements = 0;  // arrays: elements completed
    std::string key;      // objects: the key being read
    std::set<std::string> keys;
  };
  // Shared because the returned callback outlives this function and may be copied, while each copy
  // and the path helper must see the same stack of open containers.
  auto frames = std::make_shared<std::vector<Frame>>();
  auto path = [frames] {
    std::string text;
    // Leaves out the innermost frame, whose key the caller adds. For a repeated "bus" in the
    // second entry of "pci" the frames give "pci" and "[1]", and the message names pci[1].bus.
    for (size_t i = 0; i + 1 < frames->size(); ++i) {
      const Frame& f = (*frames)[i];
      text += f.array ? "[" + std::to_string(f.elements) + "]" : (text.empty() ? "" : ".") + f.key;
    }
    return text;
  };
  return [frames, path](int, json::parse_event_t event, json& parsed) {
    using Event = json::parse_event_t;
    // Counts a finished value only if it stands directly in an array, so that "elements" is the
    // index of the element now being read.
    auto completed = [&] {
      if (!frames->empty() && frames->back().array) ++frames->back().elements;
    };
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        frames->push_back({event == Event::array_start, 0, "", {}});
        break;
      case Event::key: {
        Frame& top = frames->back();
        top.key = parsed.get<std::string>();
        // The insertion fails when this object already had the key. Each object has its own set,
        // so the same key in another object is fine.
        if (!top.keys.insert(top.key).second) {
          const std::string at = path();
          Fail(at.empty() ? top.key : at + "." + top.key, "duplicate key");
        }
        break;
      }
      case Event::object_end:
      case Event::array_end:
        // The finished container must be popped first, so that it is counted as an element of the
        // one around it and not of itself.
        frames->pop_back();
        completed();
        break;
      case Event::value:
        completed();
        break;
    }
    // Returning true tells the library to keep the value; this callback only watches and filters
    // nothing.
    return true;
  };
}

// Applies one parser to each element in order; the first bad element ends the whole parse by its
// exception.
template <typename T, typename F>
std::vector<T> ParseList(const Node& n, F parseOne) {
  std::vector<T> out;
  for (const Node& element : n.Elements()) out.push_back(parseOne(element));
  return out;
}

}  // namespace

const char* ServiceName(Service service) { return kServiceNames[static_cast<int>(service)]; }

// Settings that are left out keep the defaults of Scenario. Checks that involve several settings,
// such as duplicates and the total HOB size, come after the parts they compare have been parsed.
Scenario ParseScenario(const json& j, const std::string& baseDirectory) {
  Node root(j, "");
  // The root's path is empty, so the check in ExpectObject would give a message without a name;
  // this one says "scenario".
  if (!j.is_object()) Fail("scenario", "expected an object");
  root.ExpectObject({"load_address", "file_handle", "instruction_budget", "cpuid", "pci",
                     "gpio_high", "board_window", "cmos", "acpi_timer", "tpm_access",
                     "variable_service", "variables", "variable_store", "hobs", "raw_hob_list",
                     "hob_list_status", "faults"});
  Scenario s;
  if (root.Has("load_address")) {
    // The flag records that the address was asked for, and ScenarioToJson writes the address only
    // then.
    s.loadAddress = root.At("load_address").U32();
    s.loadAddressGiven = true;
  }
  if (root.Has("file_handle")) s.fileHandle = root.At("file_handle").U32();
  if (root.Has("instruction_budget")) {
    Node budget = root.At("instruction_budget");
    s.instructionBudget = budget.Unsigned(std::numeric_limits<uint64_t>::max());
    if (s.instructionBudget == 0) Fail(budget.Path(), "out of range (at least 1)");
  }
  if (root.Has("cpuid")) s.cpuid = ParseCpuid(root.At("cpuid"));
  if (root.Has("pci")) s.pci = ParseList<PciSetting>(root.At("pci"), ParsePci);
  // GPIO numbers end at 95 because there are three level ports of 32 GPIOs each.
  if (root.Has("gpio_high"))
    s.gpioHigh = ParseList<uint8_t>(
        root.At("gpio_high"), [](const Node& n) { return static_cast<uint8_t>(n.Unsigned(95)); });
  if (root.Has("board_window"))
    s.boardWindow = ParseList<ByteSetting>(root.At("board_window"), ParseByteSetting);
  if (root.Has("cmos")) s.cmos = ParseList<ByteSetting>(root.At("cmos"), ParseByteSetting);
  if (root.Has("acpi_timer")) s.acpiTimer = ParseAcpiTimer(root.At("acpi_timer"));
  // Null counts as not given. ScenarioToJson writes null when there is no list, so its output can
  // be read back.
  if (root.Has("tpm_access") && !root.At("tpm_access").Value().is_null())
    s.tpmAccess = ParseList<uint8_t>(root.At("tpm_access"), [](const Node& n) { return n.Byte(); });
  if (root.Has("variable_service")) s.variableService = root.At("variable_service").Bool();
  if (root.Has("variables")) {
    s.variables = ParseList<Variable>(root.At("variables"), ParseVariable);
    // Compares each entry with those before it. This runs before the store's variables are added,
    // so only repeats within "variables" are refused, and the indexes in the message are those of
    // the file.
    for (size_t i = 0; i < s.variables.size(); ++i)
      for (size_t k = 0; k < i; ++k)
        if (s.variables[i].name == s.variables[k].name &&
            s.variables[i].guid == s.variables[k].guid)
          Fail("variables[" + std::to_string(i) + "]",
               "a second variable \"" + s.variables[i].name + "\" " +
                   GuidText(s.variables[i].guid) + " (the first is variables[" + std::to_string(k) +
                   "])");
  }
  if (root.Has("variable_store")) {
    // First, so that a `variables` entry of the same name and GUID takes precedence.
    std::vector<Variable> stored = LoadVariableStore(root.At("variable_store"), baseDirectory);
    s.variables.insert(s.variables.begin(), stored.begin(), stored.end());
  }
  if (root.Has("hobs")) {
    if (root.Has("raw_hob_list")) Fail("hobs", "give either hobs or raw_hob_list");
    s.hobs = ParseList<HobEntry>(root.At("hobs"), ParseHob);
  }
  if (root.Has("raw_hob_list")) s.rawHobList = root.At("raw_hob_list").Hex();
  if (root.Has("hob_list_status")) s.hobListStatus = root.At("hob_list_status").U32();
  if (root.Has("faults")) {
    s.faults = ParseList<Fault>(root.At("faults"), ParseFault);
    // A call can have only one injected result, so a second fault for the same service and call
    // number is refused.
    for (size_t i = 0; i < s.faults.size(); ++i)
      for (size_t k = 0; k < i; ++k)
        if (s.faults[i].service == s.faults[k].service && s.faults[i].call == s.faults[k].call)
          Fail("faults[" + std::to_string(i) + "]",
               "same service and call as faults[" + std::to_string(k) + "]");
  }

  // Starts with the 8 bytes of the end-of-list HOB that BuildHobList adds. A raw list is counted
  // as it stands, since nothing is added to it.
  size_t hobBytes = kHobHeaderSize;
  if (s.rawHobList) {
    hobBytes = s.rawHobList->size();
  } else {
    for (const HobEntry& h : s.hobs) hobBytes += HobEncodedSize(h);
  }
  if (hobBytes > kMaxHobListSize)
    Fail(s.rawHobList ? "raw_hob_list" : "hobs",
         "the HOB list takes " + std::to_string(hobBytes) + " bytes, more than the " +
             std::to_string(kMaxHobListSize) + " the foundation holds");
  return s;
}

Scenario LoadScenarioFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path + ": cannot open the scenario file");
  std::stringstream text;
  text << in.rdbuf();
  json j;
  // Besides syntax errors this can raise a ScenarioError, which comes from DuplicateKeyCheck. Both
  // get the file's path in front.
  try {
    j = json::parse(text.str(), DuplicateKeyCheck());
  } catch (const json::exception& e) {  // a syntax error, or a number too large for a double
    throw ScenarioError(path + ": not valid JSON (" + e.what() + ")");
  } catch (const ScenarioError& e) {
    throw ScenarioError(path + ": " + e.what());
  }
  try {
    // Passes on the scenario's own directory, so a variable store is found beside it whatever the
    // current directory is.
    return ParseScenario(j, std::filesystem::path(path).parent_path().string());
  } catch (const ScenarioError& e) {
    throw ScenarioError(path + ": " + e.what());
  }
}

// A raw list is returned unchanged, with no end marker added. Otherwise the HOBs follow one
// another in scenario order and an end-of-list HOB closes them.
std::vector<uint8_t> BuildHobList(const Scenario& s) {
  if (s.rawHobList) return *s.rawHobList;
  std::vector<uint8_t> list;
  auto append = [&list](const HobEntry& h) {
    std::vector<uint8_t> hob(kHobHeaderSize, 0);
    if (h.guid) {
      // Copies the GUID as it lies in memory, so the Guid struct must have the byte layout the
      // guest expects.
      const auto* name = reinterpret_cast<const uint8_t*>(&*h.guid);
      hob.insert(hob.end(), name, name + sizeof(Guid));
    }
    hob.insert(hob.end(), h.data.begin(), h.data.end());
    size_t size = HobEncodedSize(h);
    // Pads with zeros up to the rounded size, or cuts data that goes past a given length.
    hob.resize(size, 0);
    // A given length is written as it is, even if the HOB takes more room: with a length of 3 the
    // field says 3 while 8 bytes are stored.
    uint16_t length = h.length ? *h.length : static_cast<uint16_t>(size);
    // Type and length are stored low byte first, so type 4 becomes 04 00. Bytes 4 to 7 of the
    // header stay zero.
    hob[0] = static_cast<uint8_t>(h.type);
    hob[1] = static_cast<uint8_t>(h.type >> 8);
    hob[2] = static_cast<uint8_t>(length);
    hob[3] = static_cast<uint8_t>(length >> 8);
    list.insert(list.end(), hob.begin(), hob.end());
  };
  for (const HobEntry& h : s.hobs) append(h);
  append(HobEntry{kEndOfHobListType, std::nullopt, {}, std::nullopt});
  return list;
}

namespace {

json HexText(uint64_t value) { return image::Hex(value); }

json VariableJson(const Variable& v) {
  // The most common byte as the pattern, the rest as single bytes, if that is shorter.
  size_t counts[256] = {};
  for (uint8_t b : v.data) ++counts[b];
  // On a tie max_element returns the first maximum, so the lowest byte value becomes the pattern.
  const auto pattern =
      static_cast<uint8_t>(std::max_element(std::begin(counts), std::end(counts)) - counts);
  json j = {{"name", v.name}, {"guid", GuidText(v.guid)}};
  const size_t others = v.data.size() - counts[pattern];
  // Each odd byte is weighed as 28 characters against 2 per byte for plain hex. For 100 bytes the
  // limit is 200: 7 odd bytes make 196 and use the pattern, 8 make 224 and use "data". Empty
  // content compares 0 with 0 and is written as "data".
  if (others * 28 >= v.data.size() * 2) {
    j["data"] = image::HexBytes(v.data);
    return j;
  }
  j["size"] = v.data.size();
  // Written as a number from 0 to 255, one of the forms PatternBytes accepts.
  j["pattern"] = pattern;
  json bytes = json::array();
  for (size_t i = 0; i < v.data.size(); ++i)
    if (v.data[i] != pattern) bytes.push_back({{"offset", i}, {"value", v.data[i]}});
  if (!bytes.empty()) j["bytes"] = std::move(bytes);
  return j;
}

json AcpiTimerJson(const AcpiTimer& t) {
  json timer = {
      {"present", t.present}, {"start", HexText(t.start)}, {"ticks_per_read", t.ticksPerRead}};
  if (!t.ticksPattern.empty()) timer["ticks_pattern"] = t.ticksPattern;
  return timer;
}

json ByteSettingsJson(const std::vector<ByteSetting>& settings) {
  json list = json::array();
  for (const ByteSetting& b : settings)
    list.push_back({{"offset", HexText(b.offset)}, {"value", HexText(b.value)}});
  return list;
}

}  // namespace

// Looks only at later entries, because the last one of a name and GUID takes precedence. A
// variable from the store stands in front and is shadowed by an entry of the same identity from
// "variables".
bool VariableShadowed(const Scenario& s, size_t i) {
  for (size_t k = i + 1; k < s.variables.size(); ++k)
    if (s.variables[k].name == s.variables[i].name && s.variables[k].guid == s.variables[i].guid)
      return true;
  return false;
}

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
  // Variables loaded from a store are written out in full like the others, so the output does not
  // refer to the store file. Shadowed ones are left out, since ParseScenario refuses two entries
  // with the same name and GUID.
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
      {"acpi_timer", AcpiTimerJson(s.acpiTimer)},
      {"tpm_access", s.tpmAccess ? json(*s.tpmAccess) : json(nullptr)},
      {"variable_service", s.variableService},
      {"variables", std::move(variables)},
      {"hob_list_status", HexText(s.hobListStatus)},
      {"faults", std::move(faults)},
  };
  if (s.loadAddressGiven) j["load_address"] = HexText(s.loadAddress);
  // Only one of the two forms is written, because ParseScenario refuses a scenario that has both.
  if (s.rawHobList) {
    j["raw_hob_list"] = image::HexBytes(*s.rawHobList);
  } else {
    json hobs = json::array();
    for (const HobEntry& h : s.hobs) {
      json hob = {{"type", HexText(h.type)}};
      if (h.guid) hob["guid"] = GuidText(*h.guid);
      if (!h.data.empty()) hob["data"] = image::HexBytes(h.data);
      // Written only if it was given; otherwise reading the output back works the length out again
      // from the data.
      if (h.length) hob["length"] = *h.length;
      hobs.push_back(std::move(hob));
    }
    j["hobs"] = std::move(hobs);
  }
  return j;
}

std::vector<std::string> ScenarioNotes(const Scenario& s, const Report& r) {
  std::vector<std::string> notes;
  for (size_t i = 0; i < s.variables.size(); ++i) {
    const Variable& v = s.variables[i];
    // Any GetVariable event for this name and GUID counts as a read, whatever its status. A call
    // whose GUID could not be read matches no variable.
    const bool read = std::any_of(r.trace.begin(), r.trace.end(), [&v](const Event& e) {
      return e.kind == EventKind::GetVariable && e.name == v.name && e.guid == v.guid;
    });
    if (!read)
      notes.push_back("variables[" + std::to_string(i) + "] \"" + v.name + "\" " +
                      GuidText(v.guid) + ": this variable was never read");
  }
  // The remaining notes are about parsed HOB entries, and a raw list has none.
  if (s.rawHobList) return notes;
  bool boardTableSeen = false;
  for (size_t i = 0; i < s.hobs.size(); ++i) {
    const HobEntry& h = s.hobs[i];
    if (!h.guid) continue;
    const std::string at = "hobs[" + std::to_string(i) + "] " + GuidText(*h.guid);
    if (*h.guid != image::kBoardTableHobGuid)
      notes.push_back(at + ": not a GUID the module looks for (the board table's HOB is " +
                      GuidText(image::kBoardTableHobGuid) + ")");
    else if (boardTableSeen)
      notes.push_back(at + ": a second board-table HOB; the module takes the first");
    // Updated after the test above, so the first board-table HOB passes without a note and each
    // later one gets it.
    boardTableSeen = boardTableSeen || *h.guid == image::kBoardTableHobGuid;
  }
  return notes;
}

}  // namespace emu
