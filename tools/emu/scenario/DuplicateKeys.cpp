// The duplicate-key check: the path of every key as the parser meets it, one frame per open
// object or array.
#include "DuplicateKeys.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "JsonNode.h"

namespace emu {

using nlohmann::json;
using scenario_json::Fail;

// Follows the parser's events with a stack of frames and throws at a key its object already holds.
// The callback and the path builder share the stack through a shared_ptr, so it outlives this
// call. Each parse needs a new callback, since one that throws leaves its frames behind.
json::parser_callback_t DuplicateKeyCheck() {
  struct Frame {
    bool array = false;
    size_t elements = 0;  // arrays: elements completed
    std::string key;      // objects: the key being read
    std::set<std::string> keys;
  };
  auto frames = std::make_shared<std::vector<Frame>>();
  auto path = [frames] {
    std::string text;
    // The innermost frame is left out because the key branch adds its own key: a repeated "width"
    // in the third element of "pci" gives "pci[2]" here.
    for (size_t i = 0; i + 1 < frames->size(); ++i) {
      const Frame& f = (*frames)[i];
      text += f.array ? "[" + std::to_string(f.elements) + "]" : (text.empty() ? "" : ".") + f.key;
    }
    return text;
  };
  return [frames, path](int, json::parse_event_t event, json& parsed) {
    using Event = json::parse_event_t;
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
        if (!top.keys.insert(top.key).second) {
          const std::string at = path();
          Fail(at.empty() ? top.key : at + "." + top.key, "duplicate key");
        }
        break;
      }
      case Event::object_end:
      case Event::array_end:
        // Popped first, so that the count goes to the enclosing array.
        frames->pop_back();
        completed();
        break;
      case Event::value:
        completed();
        break;
    }
    return true;
  };
}

}  // namespace emu
