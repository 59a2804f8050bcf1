// peirun diff: the same image twice is the same run; an image built with one changed
// constant differs in exactly that field; a changed board parts the effects where the
// record of effects says it must, and two scenarios are told apart by their inputs; bad input
// is exit status 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Command.h"
#include "TempFolder.h"

namespace {

struct DiffRun {
  int exit;
  std::string output;
};

DiffRun Diff(const std::string& args) {
  const testsupport::CommandResult run =
      testsupport::RunCommand(std::string(PEIRUN_PATH) + " diff " + args);
  return {run.status, run.out + run.err};
}

std::string Scenario(const std::string& name) { return std::string(SCENARIO_DIR) + "/" + name; }

// The lines of the output that start (after spaces) with prefix.
std::vector<std::string> LinesStarting(const std::string& output, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(' ') != std::string::npos &&
        line.compare(line.find_first_not_of(' '), prefix.size(), prefix) == 0)
      lines.push_back(line.substr(line.find_first_not_of(' ')));
  return lines;
}

TEST(Diff, TheSameImageTwiceIsTheSameOnEveryBoard) {
  const std::string te = MODULE_TE_PATH;
  const DiffRun run = Diff(te + " " + te + " --scenarios " + SCENARIO_DIR);
  EXPECT_EQ(run.exit, 0) << run.output;
  EXPECT_EQ(LinesStarting(run.output, Scenario("default.json") + ": same").size(), 1u)
      << run.output;
  EXPECT_EQ(run.output.find("different"), std::string::npos) << run.output;
}

TEST(Diff, AnImageWithOneChangedConstantDiffersInThatFieldOnly) {
  // The variant is the module built with PlatformBlock's Byte2D (offset 0x2D) 0x91, not 0x90.
  for (const char* board : {"default.json", "every-path.json"}) {
    SCOPED_TRACE(board);
    const DiffRun run = Diff(std::string(MODULE_TE_PATH) + " " + VARIANT_TE_PATH + " --scenario " +
                             Scenario(board));
    EXPECT_EQ(run.exit, 1) << run.output;
    const std::vector<std::string> fields = LinesStarting(run.output, "platform +");
    size_t others = 0;
    for (const char* record : {"descriptor +", "header +", "mode +", "memory +", "array +"})
      others += LinesStarting(run.output, record).size();
    EXPECT_EQ(fields, std::vector<std::string>{"platform +0x2D Byte2D: 0x90 -> 0x91"})
        << run.output;
    EXPECT_EQ(others, 0u) << run.output;
    EXPECT_EQ(run.output.find("outside effects part"), std::string::npos) << run.output;
  }
}

TEST(Diff, AChangedBoardNamesTheFirstEffectThatParts) {
  // The default board with GPIO 64 high as well: the effects are the same up to the read of
  // GPIO 64's level register, port 0x548, which now reads bit 0 set.
  const std::string changed =
      testsupport::TempPath("gpio64.json").string();
  std::ifstream in(Scenario("default.json"));
  std::stringstream text;
  text << in.rdbuf();
  std::string board = text.str();
  const size_t gpio = board.find("\"gpio_high\": [16]");
  ASSERT_NE(gpio, std::string::npos);
  board.replace(gpio, 17, "\"gpio_high\": [16, 64]");
  std::ofstream(changed) << board;

  const DiffRun run = Diff(std::string(MODULE_TE_PATH) + " --scenario " + Scenario("default.json") +
                           " --scenario " + changed);
  EXPECT_EQ(run.exit, 1) << run.output;
  const std::vector<std::string> parting = LinesStarting(run.output, "> ");
  ASSERT_EQ(parting.size(), 2u) << run.output;
  EXPECT_NE(parting[0].find("IoRead port 0x0548 32-bit 0x00000000"), std::string::npos)
      << parting[0];
  EXPECT_NE(parting[1].find("IoRead port 0x0548 32-bit 0x00000001"), std::string::npos)
      << parting[1];
  // The events before it are shown on both sides: GPIO 16's level register comes first.
  EXPECT_NE(run.output.find("IoRead port 0x050C 32-bit 0x00010000"), std::string::npos)
      << run.output;
  // The input that differs, and the strap id (both straps high: 3) as a difference of its own;
  // board mode 1 either way (strap id 3 takes it from Setup[402] = 1).
  EXPECT_EQ(LinesStarting(run.output, "gpio_high "),
            std::vector<std::string>{"gpio_high [16] -> [16,64]"})
      << run.output;
  EXPECT_EQ(LinesStarting(run.output, "strap id "),
            std::vector<std::string>{"strap id 0x01 -> 0x03"})
      << run.output;
  EXPECT_EQ(LinesStarting(run.output, "board mode ").size(), 0u) << run.output;
}

TEST(Diff, TwoScenariosNameTheSetupOffsetsThatDiffer) {
  // The default board with Setup byte 491 set to 2 (1333 MT/s), bytes 518-521 to 9 and byte
  // 830, which the module never reads, to 7.
  nlohmann::json board = nlohmann::json::parse(std::ifstream(Scenario("default.json")));
  for (nlohmann::json& v : board["variables"]) {
    if (v["name"] != "Setup") continue;
    for (nlohmann::json& b : v["bytes"]) {
      if (b["offset"] == 491) b["value"] = 2;
      if (b["offset"] >= 518 && b["offset"] <= 521) b["value"] = 9;
    }
    v["bytes"].push_back({{"offset", 830}, {"value", 7}});
  }
  const std::string changed =
      testsupport::TempPath("setup.json").string();
  std::ofstream(changed) << board.dump();

  const DiffRun run = Diff(std::string(MODULE_TE_PATH) + " --scenario " + Scenario("default.json") +
                           " --scenario " + changed);
  EXPECT_EQ(run.exit, 1) << run.output;
  EXPECT_EQ(LinesStarting(run.output, "Setup["),
            (std::vector<std::string>{"Setup[491] 0x00 -> 0x02", "Setup[518-521]: 4 bytes",
                                      "Setup[830] 0x00 -> 0x07"}))
      << run.output;
  EXPECT_EQ(LinesStarting(run.output, "memory +0x01 MemoryFrequency: "),
            std::vector<std::string>{
                "memory +0x01 MemoryFrequency: 0x0640 (1600 MT/s) -> 0x0535 (1333 MT/s)"})
      << run.output;
}

TEST(Diff, TheUsageLineSaysOneOrTwoImages) {
  EXPECT_NE(Diff("--help").output.find("diff [OPTIONS] IMAGE [IMAGE2]"), std::string::npos);
}

TEST(Diff, BadInputIsExitStatusTwo) {
  const std::string te = MODULE_TE_PATH;
  const std::string empty = testsupport::TempPath("empty").string();
  std::filesystem::create_directories(empty);
  struct Case {
    std::string args;
    const char* message;
  };
  const Case cases[] = {
      {te, "give two images"},
      {te + " --scenarios " + SCENARIO_DIR, "--scenarios DIR compares two images"},
      {te + " " + te + " --scenarios /nonexistent", "/nonexistent: cannot read the folder"},
      {te + " " + te + " --scenarios " + empty, "no scenario (*.json) in the folder"},
      {te + " /nonexistent.te", "/nonexistent.te"},
      {te + " " + te + " --scenario /nonexistent.json", "/nonexistent.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const DiffRun run = Diff(c.args);
    EXPECT_EQ(run.exit, 2) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
}

}  // namespace
