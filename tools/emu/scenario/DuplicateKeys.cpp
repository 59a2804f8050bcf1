// The duplicate-key check: the path of every key as the reader meets it, one frame per open
// object or array.
#include "DuplicateKeys.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "JsonNode.h"

namespace emu {
namespace {

using nlohmann::json;
using scenario_json::Excerpt;
using scenario_json::Fail;

class DuplicateKeyReader : public nlohmann::json_sax<json> {
 public:
  bool null() override { return Completed(); }
  bool boolean(bool) override { return Completed(); }
  bool number_integer(number_integer_t) override { return Completed(); }
  bool number_unsigned(number_unsigned_t) override { return Completed(); }
  bool number_float(number_float_t, const string_t&) override { return Completed(); }
  bool string(string_t&) override { return Completed(); }
  bool binary(binary_t&) override { return Completed(); }
  bool start_object(std::size_t) override { return Open(false); }
  bool start_array(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& key) override {
    Frame& top = frames_.back();
    top.key = key;
    if (!top.keys.insert(key).second) {
      const std::string at = Path(false);
      Fail(at.empty() ? Excerpt(key) : at + "." + Excerpt(key), "duplicate key");
    }
    return true;
  }
  // Thrown as the library's parser throws it: the caller reports it as invalid JSON.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw e;
  }

 private:
  // Far deeper than any scenario (four levels), and a bound on what a hostile one costs.
  static constexpr size_t kMaxDepth = 64;

  struct Frame {
    bool array = false;
    size_t elements = 0;  // arrays: elements completed
    std::string key;      // objects: the key being read
    std::set<std::string> keys;
  };

  bool Completed() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().elements;
    return true;
  }
  bool Open(bool array) {
    if (frames_.size() == kMaxDepth)
      Fail(Path(), "nested deeper than " + std::to_string(kMaxDepth) + " objects and arrays");
    frames_.push_back({array, 0, "", {}});
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return Completed();
  }
  // The path of the innermost open object's key (or, with all = true, of the innermost open
  // value), through the frames around it.
  std::string Path(bool all = true) const {
    std::string text;
    for (size_t i = 0; i + (all ? 0 : 1) < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      text += f.array ? "[" + std::to_string(f.elements) + "]"
                      : (text.empty() ? "" : ".") + Excerpt(f.key);
    }
    return text;
  }

  std::vector<Frame> frames_;
};

}  // namespace

void CheckDuplicateKeys(const std::vector<uint8_t>& text) {
  DuplicateKeyReader reader;
  json::sax_parse(text.begin(), text.end(), &reader);
}

}  // namespace emu
