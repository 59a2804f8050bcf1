#include "ModuleBoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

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
  EXPECT_EQ(report["violations"], Json::array())
      << "in the boot of " << imagePath << " with " << scenario.dump().substr(0, 2000);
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

Json FaultAfterWork(const std::string& service, int call, uint32_t status) {
  Json fault = Fault(service, call, status);
  fault["after_work"] = true;
  return fault;
}

Json PlainBoard() { return {{"variables", Json::array({SetupVariable()})}}; }

Json RecordsForSetupPrefix(Json scenario, size_t delivered) {
  std::vector<uint8_t> bytes(900, 0);
  for (size_t n = 0; n < delivered; n++) {
    bytes[n] = static_cast<uint8_t>(n);
  }
  scenario["variables"] = {{{"name", "Setup"}, {"guid", kSetupGuid}, {"data", HexBytes(bytes)}}};
  return Boot(scenario)["records"];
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
  static const std::set<std::string> hexKeys = {"address", "port",  "value",
                                                "status",  "index", "leaf"};
  std::vector<std::string> lines;
  for (const Json& entry : report.at("trace")) {
    std::string line = entry.at("event").get<std::string>();
    for (auto& [key, value] : entry.items()) {
      // The pc and source line say where, not what: they move with the load address.
      if (key == "event" || key == "pc" || key == "where") continue;
      line += " " + key + "=";
      if (value.is_string()) {
        line += value.get<std::string>();
      } else if (hexKeys.count(key) && value.is_number_unsigned()) {
        line += testsupport::Hex(value.get<uint64_t>());
      } else {
        line += value.dump();
      }
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace moduletest
