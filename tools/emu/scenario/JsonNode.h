// A JSON value with the path it was found at, and the checked reads of it whose every error
// names that path ("pci[2].width: expected 8, 16 or 32").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emu/scenario/Scenario.h"

namespace emu::scenario_json {

// Throws ScenarioError "<path>: <fault>".
[[noreturn]] void Fail(const std::string& path, const std::string& fault);

class Node {
 public:
  Node(const nlohmann::json& value, std::string path) : value_(value), path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  const nlohmann::json& Value() const { return value_; }

  // Checks that this is an object holding only the given keys.
  void ExpectObject(std::initializer_list<const char*> keys) const;

  bool Has(const char* key) const { return value_.contains(key); }
  Node At(const char* key) const { return Node(value_.at(key), Child(key)); }
  Node Required(const char* key) const;
  std::vector<Node> Elements() const;

  // An integer, or a "0x..." string, from 0 to max.
  uint64_t Unsigned(uint64_t max) const;
  uint32_t U32() const { return static_cast<uint32_t>(Unsigned(0xFFFFFFFFu)); }
  uint8_t Byte() const { return static_cast<uint8_t>(Unsigned(0xFF)); }
  bool Bool() const;
  std::string String() const;
  // A string of hex digit pairs.
  std::vector<uint8_t> Hex() const;
  Guid GuidValue() const;

 private:
  // An integer written as a "0x..." string.
  uint64_t HexUnsigned(uint64_t max) const;
  std::string Child(const std::string& key) const {
    return path_.empty() ? key : path_ + "." + key;
  }

  const nlohmann::json& value_;
  std::string path_;
};

}  // namespace emu::scenario_json
