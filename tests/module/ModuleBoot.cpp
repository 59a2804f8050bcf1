#include "ModuleBoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "emu/boot/Board.h"
#include "emu/report/Json.h"
#include "emu/report/Report.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"
#include "image/Te.h"

namespace moduletest {

// The arguments the module's rules fix: LocatePpi asks for no descriptor and GetVariable for no
// attributes; every CPU I/O read passes the services table's CPU I/O PPI as This.
void ExpectFixedArguments(const Json& report) {
  std::set<uint64_t> cpuIo;
  for (const Json& entry : report.at("trace")) {
    const std::string& event = entry.at("event");
    if (event == "LocatePpi") {
      EXPECT_EQ(entry.at("descriptor"), 0) << "LocatePpi with a descriptor pointer";
    } else if (event == "GetVariable") {
      EXPECT_EQ(entry.at("attributes"), 0) << "GetVariable with an attributes pointer";
    } else if (event == "CpuIoIoRead32" || event == "CpuIoMemRead8") {
      cpuIo.insert(entry.at("this").get<uint64_t>());
    }
  }
  EXPECT_LE(cpuIo.size(), 1u) << "CPU I/O reads with different This pointers";
  EXPECT_EQ(cpuIo.count(0), 0u) << "a CPU I/O read with a null This";
}

// With MODULE_TEST_SCENARIO_DIR set, writes each scenario the module is booted on to that
// folder as SUITE.TEST.N.json, so that another build of the module can be booted on the suite's
// boards (tests/edk2 compares EDK2's image of the module's sources with ours on them).
void RecordScenario(const Json& scenario) {
  const char* dir = std::getenv("MODULE_TEST_SCENARIO_DIR");
  if (dir == nullptr) return;
  static std::map<std::string, int> boots;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::replace(name.begin(), name.end(), '/', '-');
  const int n = ++boots[name];
  std::ofstream(std::string(dir) + "/" + name + "." + std::to_string(n) + ".json")
      << scenario.dump(1) << "\n";
}

// The module image the suite boots: the built one, or, with MODULE_IMAGE set, another build of
// its sources (tests/edk2 runs the suite on EDK2's).
std::string ModuleImage() {
  const char* other = std::getenv("MODULE_IMAGE");
  return other != nullptr ? other : MODULE_TE_PATH;
}

// Where another build's image runs for a board's load address: there, or, where its sections
// ask for a stricter alignment than ours (EDK2's links align them on 32 bytes), at the first
// address above it that they allow.
uint32_t PlaceableAt(const image::TeImage& te, uint32_t address) {
  uint32_t at = address;
  while (te.RvaZeroAddress(at) % te.PlacementAlignment() != 0) at += 4;
  return at;
}

Json Boot(const Json& scenario, const std::string& requestedPath) {
  std::string imagePath = requestedPath;
  if (imagePath == MODULE_TE_PATH) {
    RecordScenario(scenario);
    imagePath = ModuleImage();
  }
  static emu::Board board;
  static std::map<std::string, image::TeImage> images;
  auto found = images.find(imagePath);
  if (found == images.end()) {
    found = images.emplace(imagePath, image::TeImage::Parse(image::ReadFile(imagePath))).first;
  }
  emu::Scenario parsed = emu::ParseScenario(scenario);
  if (imagePath != requestedPath) parsed.loadAddress = PlaceableAt(found->second, parsed.loadAddress);
  Json report = emu::ReportToJson(board.Boot(found->second, parsed));
  EXPECT_EQ(report["violations"], Json::array())
      << "in the boot of " << imagePath << " with " << scenario.dump().substr(0, 2000);
  ExpectFixedArguments(report);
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

std::string PlatformBlock(const std::string& boardTable) {
  return boardTable +
         "0000d1fe"  // Dword04
         "0080d1fe"  // Dword08
         "0090d1fe"  // Dword0C
         "000000e0"  // PciConfigWindowBase
         "a0ef0000"  // Dword14
         "00000004"  // Dword18
         "00100000"  // Dword1C
         "00008000"  // Dword20
         "00"        // Byte24
         "0100"      // Word25
         "01"        // Byte27
         "30323436"  // Array28
         "00"        // Byte2C
         "90";       // Byte2D
}

// The blocks with every Setup byte 0 on a plain board: no board-table HOB (the platform block),
// no S3 restore words, strap 0 (mode flags 0, 1, 0), and a capability register of 0.
const std::pair<const char*, const char*> kZeroSetupBlocks[] = {
    {"mode",
     "0006"
     "0000"
     "00"
     "000100"
     "00"},
    {"memory",
     "01000000000000000000000000000000"
     "00000000000000000000000000000000"
     "ff0300000000000100000000ff020000"
     "0100000000000000000000000000"
     "0100"
     "030280841e00000000000000505a64"},
    {"array",
     "00000000000000000108080808080808"
     "08080808080808080807070707070707"
     "07070707070707070700020200640002"
     "0f020000000000000000000000000000"
     "00000000000000000000000000020202"
     "02020202020202020202020202010000"
     "00021400"},
};

// The block fields that hold one Setup byte unchanged. The memory frequency (byte 491) stays 0
// on a plain board: choice 0 takes the capability register's 0, and 235 is no rate.
struct SetupField {
  const char* block;
  size_t offset;
  size_t setupByte;
};
const SetupField kSetupFields[] = {
    {"mode", 0x02, 405},   {"mode", 0x04, 408},  {"mode", 0x08, 407},  {"memory", 0x0F, 492},
    {"memory", 0x10, 277}, {"array", 0x00, 510}, {"array", 0x01, 511}, {"array", 0x02, 512},
    {"array", 0x03, 516},  {"array", 0x04, 518}, {"array", 0x05, 519}, {"array", 0x06, 520},
    {"array", 0x07, 521},  {"array", 0x29, 831},
};

Json RecordsForSetupPrefix(size_t delivered) {
  std::map<std::string, std::vector<uint8_t>> blocks = {
      {"platform", Unhex(PlatformBlock("00000000"))}};
  for (const auto& [name, hex] : kZeroSetupBlocks) blocks[name] = Unhex(hex);
  for (const SetupField& field : kSetupFields) {
    if (field.setupByte < delivered) {
      blocks[field.block][field.offset] = static_cast<uint8_t>(field.setupByte);
    }
  }
  Json records;
  for (const auto& [name, bytes] : blocks) records[name] = HexBytes(bytes);
  return records;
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
      // The pc and source line say where, not what: they move with the load address. The
      // pointer arguments the rules fix are checked on every boot (ExpectFixedArguments).
      if (key == "event" || key == "pc" || key == "where" || key == "descriptor" ||
          key == "attributes" || key == "this")
        continue;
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
