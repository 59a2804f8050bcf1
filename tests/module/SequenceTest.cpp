// One whole boot's outside effects, in the order of the start-up sequence: for the
// default board, and for a board on which every optional effect happens.
#include <gtest/gtest.h>

#include <fstream>

#include "ModuleBoot.h"

namespace moduletest {
namespace {

Json LoadScenario(const std::string& name) {
  std::ifstream file(std::string(SCENARIO_DIR) + "/" + name);
  return Json::parse(file);
}

// The sequence's list of outside effects, by number:
//  1 LocatePpi; 2 GetVariable "Setup"; 3 six AllocatePool; 4 GetHobList; 5 CMOS byte 0x33;
//  6 the capability register; 7 "S3RestoreDataVariable"; 8 "MrcS3RestoreVariable" with its
//  allocation; 9 straps, board window and the board mode's own "Setup" read; 10 InstallPpi;
//  11 the SMX reset check.
std::vector<int> SequenceItems(const Json& report) {
  std::vector<int> items;
  int locates = 0, allocations = 0, setupReads = 0;
  bool installed = false;
  for (const Json& event : report["trace"]) {
    const std::string& name = event["event"];
    uint32_t address = event.value("address", 0u);
    int item = 0;
    if (installed) {
      item = 11;
    } else if (name == "LocatePpi") {
      item = ++locates == 1 ? 1 : 9;
    } else if (name == "GetVariable") {
      const std::string& variable = event["name"];
      item = variable == "Setup" ? (++setupReads == 1 ? 2 : 9)
             : variable == "S3RestoreDataVariable" ? 7 : 8;
    } else if (name == "AllocatePool") {
      item = ++allocations <= 6 ? 3 : 8;
    } else if (name == "GetHobList") {
      item = 4;
    } else if (name == "IoWrite" || (name == "IoRead" && event["port"] == 0x73)) {
      item = 5;
    } else if (name == "MmioRead" && address == 0xE00000E4u) {
      item = 6;
    } else if (name == "IoRead" || (address >= 0xFF708100u && address < 0xFF708300u)) {
      item = 9;
    } else if (name == "InstallPpi") {
      item = 10;
      installed = true;
    }
    EXPECT_NE(item, 0) << "an effect outside the sequence: " << event.dump();
    items.push_back(item);
  }
  return items;
}

TEST(StartUpSequence, EffectsFollowTheSequenceOnEveryBoard) {
  for (const char* name : {"default.json", "every-path.json"}) {
    Json report = Boot(LoadScenario(name));
    SCOPED_TRACE(name);
    EXPECT_EQ(report["violations"], Json::array());
    EXPECT_EQ(report["status"], 0);
    std::vector<int> items = SequenceItems(report);
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
    for (int item : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
      EXPECT_NE(std::find(items.begin(), items.end(), item), items.end()) << "item " << item;
    }
  }
}

}  // namespace
}  // namespace moduletest
