// The checked reads of a scenario's JSON values.
#include "JsonNode.h"

#include "image/Guids.h"
#include "image/Hex.h"

namespace emu::scenario_json {

// Reads JSON values only after checking their type, and ends in Fail, which throws with the node's
// path, when a check does not hold. Child and Elements extend that path on the way down. A Node
// keeps a reference to its JSON value, so the parsed document must outlive it.
void Fail(const std::string& path, const std::string& fault) {
  throw ScenarioError(path + ": " + fault);
}

void Node::ExpectObject(std::initializer_list<const char*> keys) const {
  if (!value_.is_object()) Fail(path_, "expected an object");
  for (const auto& [key, unused] : value_.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) Fail(Child(key), "unknown key");
  }
}

Node Node::Required(const char* key) const {
  // Has is false on a value that is no object, so without an earlier ExpectObject the fault would
  // be a missing key.
  if (!Has(key)) Fail(Child(key), "required");
  return At(key);
}

std::vector<Node> Node::Elements() const {
  if (!value_.is_array()) Fail(path_, "expected an array");
  std::vector<Node> out;
  for (size_t i = 0; i < value_.size(); ++i)
    out.emplace_back(value_[i], path_ + "[" + std::to_string(i) + "]");
  return out;
}

uint64_t Node::Unsigned(uint64_t max) const {
  if (value_.is_string()) return HexUnsigned(max);
  if (!value_.is_number_integer()) Fail(path_, "expected an integer (or a \"0x...\" string)");
  // A scenario built in code holds signed integers even where they are not negative.
  if (value_.is_number_unsigned() || value_.get<int64_t>() >= 0) {
    // The value is not negative here, so the conversion keeps it; a negative number skips this
    // block and gets the range fault.
    uint64_t v = value_.get<uint64_t>();
    if (v <= max) return v;
  }
  Fail(path_, "out of range (0-" + std::to_string(max) + ")");
}

bool Node::Bool() const {
  if (!value_.is_boolean()) Fail(path_, "expected true or false");
  return value_.get<bool>();
}

std::string Node::String() const {
  if (!value_.is_string()) Fail(path_, "expected a string");
  return value_.get<std::string>();
}

std::vector<uint8_t> Node::Hex() const {
  image::ParsedHexBytes parsed = image::ParseHexBytes(String());
  if (parsed.oddLength) Fail(path_, "hex string of odd length");
  if (parsed.badDigit) Fail(path_, "bad hex digit at position " + std::to_string(*parsed.badDigit));
  // Moved explicitly because a member of a local would otherwise be copied on return.
  return std::move(parsed.bytes);
}

Guid Node::GuidValue() const {
  auto guid = ParseGuid(String());
  if (!guid) Fail(path_, "expected a GUID like " + GuidText(image::kReadOnlyVariablePpiGuid));
  return *guid;
}

uint64_t Node::HexUnsigned(uint64_t max) const {
  const std::string text = value_.get<std::string>();
  // 3 to 18 characters are the prefix and 1 to 16 digits, so the shifts below cannot push a digit
  // out of 64 bits.
  if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    Fail(path_, "expected an integer or a \"0x...\" string of 1-16 hex digits");
  uint64_t v = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    const int digit = image::HexDigit(text[i]);
    if (digit < 0) Fail(path_, "bad hex digit in \"" + text + "\"");
    // For "0x1F", v goes from 0 to 1, then to 1 << 4 | 15 = 31.
    v = v << 4 | static_cast<uint64_t>(digit);
  }
  if (v > max) Fail(path_, "out of range (0-" + std::to_string(max) + ")");
  return v;
}

}  // namespace emu::scenario_json
