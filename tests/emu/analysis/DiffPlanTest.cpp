// The pairs of runs peirun diff compares, for each way of naming images and scenarios, and
// the headings of their comparisons.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "TempFolder.h"
#include "emu/analysis/Diff.h"
#include "image/Error.h"

namespace {

namespace fs = std::filesystem;

TEST(DiffPlan, PairsFollowTheImagesAndScenariosGiven) {
  const fs::path folder = testsupport::TempPath("plan");
  fs::create_directories(folder);
  for (const char* name : {"b.json", "a.json", "notes.md"}) std::ofstream(folder / name) << "{}";
  const std::string a = (folder / "a.json").string(), b = (folder / "b.json").string();

  struct Case {
    size_t images;
    std::vector<std::string> scenarios;
    std::string folder;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  const Case cases[] = {
      {2, {}, "", {{"", ""}}},
      {2, {"s.json"}, "", {{"s.json", "s.json"}}},
      {1, {"s.json", "t.json"}, "", {{"s.json", "t.json"}}},
      {2, {}, folder.string(), {{a, a}, {b, b}}},  // *.json only, in name order
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const emu::RunPair& p : emu::PlanRuns(c.images, c.scenarios, c.folder))
      pairs.emplace_back(p.scenarioA, p.scenarioB);
    EXPECT_EQ(pairs, c.pairs) << c.images << " images, folder " << c.folder;
  }
}

TEST(DiffPlan, OtherCombinationsAreRefusedByName) {
  const fs::path empty = testsupport::TempPath("empty");
  fs::create_directories(empty);
  struct Case {
    size_t images;
    std::vector<std::string> scenarios;
    std::string folder;
    std::string message;  // contained in the error
  };
  const Case cases[] = {
      {1, {}, "", "give two images"},
      {1, {"s.json"}, "", "give two images"},
      {2, {"s.json", "t.json"}, "", "give two images"},
      {1, {}, empty.string(), "--scenarios DIR compares two images"},
      {2, {"s.json"}, empty.string(), "takes no --scenario"},
      {2, {}, empty.string(), "no scenario (*.json) in the folder"},
      {2, {}, "/nonexistent-folder", "cannot read the folder"},
  };
  for (const Case& c : cases) {
    try {
      emu::PlanRuns(c.images, c.scenarios, c.folder);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const image::FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// The second argument is the number of images. Equal names collapse into one, and an empty pair
// still gets a readable heading.
TEST(DiffPlan, HeadingsNameTheScenarios) {
  EXPECT_EQ(emu::RunPairName({"", ""}, 2), "(no scenario)");
  EXPECT_EQ(emu::RunPairName({"a.json", "a.json"}, 2), "a.json");
  EXPECT_EQ(emu::RunPairName({"a.json", "b.json"}, 1), "a.json vs b.json");
}

}  // namespace
