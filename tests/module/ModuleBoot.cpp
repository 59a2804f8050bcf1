#include "ModuleBoot.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "emu/Board.h"
#include "emu/Report.h"
#include "emu/Scenario.h"
#include "image/Te.h"

namespace moduletest {

Json Boot(const Json& scenario, const std::string& imagePath) {
  static emu::Board board;
  static std::map<std::string, image::TeImage> images;
  auto found = images.find(imagePath);
  if (found == images.end()) {
    found = images.emplace(imagePath, image::TeImage::Parse(image::ReadFile(imagePath))).first;
  }
  Json report = emu::ReportToJson(board.Boot(found->second, emu::ParseScenario(scenario)));
  // Every boot of every test keeps the discipline checks on: a violation fails the test
  // unless the test asked for one.
  return report;
}

Json SetupVariable(const std::map<int, int>& bytes, int size) {
  Json patches = Json::array();
  for (auto [offset, value] : bytes) {
    patches.push_back({{"offset", offset}, {"value", value}});
  }
  Json variable = {{"name", "Setup"}, {"guid", kSetupGuid}, {"size", size}, {"pattern", "index"}};
  if (!patches.empty()) {
    variable["bytes"] = patches;
  }
  return variable;
}

Json LoadScenario(const std::string& name) {
  std::ifstream file(std::string(SCENARIO_DIR) + "/" + name);
  return Json::parse(file);
}

Json Fault(const std::string& service, int call, uint32_t status) {
  return {{"service", service}, {"call", call}, {"status", status}};
}

Json PlainBoard() { return {{"variables", Json::array({SetupVariable()})}}; }

Json RecordsForSetupPrefix(Json scenario, size_t delivered) {
  std::vector<uint8_t> bytes(900, 0);
  for (size_t n = 0; n < delivered; n++) {
    bytes[n] = static_cast<uint8_t>(n);
  }
  scenario["variables"] = {{{"name", "Setup"}, {"guid", kSetupGuid}, {"data", Hex(bytes)}}};
  return Boot(scenario)["records"];
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<Json> Events(const Json& report, const std::string& event) {
  std::vector<Json> events;
  for (const Json& entry : report.at("trace")) {
    if (entry.at("event") == event) {
      events.push_back(entry);
    }
  }
  return events;
}

std::vector<std::string> EffectLines(const Json& report) {
  std::vector<std::string> lines;
  for (const Json& entry : report.at("trace")) {
    std::string line = entry.at("event").get<std::string>();
    for (auto& [key, value] : entry.items()) {
      if (key != "event") {
        line += " " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
    lines.push_back(line);
  }
  return lines;
}

CommandResult RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return {-1, "popen failed"};
  }
  std::array<char, 4096> buffer;
  size_t count;
  while ((count = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    output.append(buffer.data(), count);
  }
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace moduletest
