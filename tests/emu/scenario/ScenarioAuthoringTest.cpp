// What a scenario's author is told: mistakes named by their key (exit status 2), notes on
// inputs the module never used, the effective scenario as a file, and the JSON report's
// decoded fields and board outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "Command.h"
#include "TempFolder.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"
#include "image/Te.h"

namespace {

using nlohmann::json;

struct PeirunRun {
  int exit;
  std::string output;
};

PeirunRun Peirun(const std::string& args) {
  const testsupport::CommandResult run =
      testsupport::RunCommand(std::string(PEIRUN_PATH) + " " + args);
  return {run.status, run.out + run.err};
}

std::string Write(const std::string& name, const std::string& text) {
  const auto path = testsupport::TempPath(name + ".json");
  std::ofstream(path) << text;
  return path.string();
}

std::string Board(const std::string& name) { return std::string(SCENARIO_DIR) + "/" + name; }

const char* const kSetup =
    R"({"name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "size": 900})";

TEST(ScenarioAuthoring, EachMistakeIsNamedByItsKey) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"top_key", R"({"gpio_high": [16], "gpio_high": [64]})", "gpio_high: duplicate key"},
      {"nested_key", R"({"cpuid": {"eax": 1, "eax": 2}})", "cpuid.eax: duplicate key"},
      {"key_in_array", R"({"pci": [{"bus": 0}, {"bus": 0, "bus": 1}]})",
       "pci[1].bus: duplicate key"},
      {"variable", std::string(R"({"variables": [)") + kSetup + ", " + kSetup + "]}",
       "variables[1]: a second variable \"Setup\" A04A27F4-DF00-4D42-B552-39511302113D (the first "
       "is variables[0])"},
      {"hex_digits", R"({"file_handle": "0x12G4"})", "file_handle: bad hex digit in \"0x12G4\""},
      {"hex_empty", R"({"file_handle": "0x"})",
       "file_handle: expected an integer or a \"0x...\" string"},
      {"hex_range", R"({"board_window": [{"offset": "0x45", "value": "0x100"}]})",
       "board_window[0].value: out of range (0-255)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeirunRun run =
        Peirun(std::string(MODULE_TE_PATH) + " --scenario " + Write(c.name, c.text));
    EXPECT_EQ(run.exit, 2) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
}

TEST(ScenarioAuthoring, HexStringsReadAsTheirNumbers) {
  const emu::Scenario s = emu::ParseScenario(json::parse(R"({
      "load_address": "0xFFFC0000", "cpuid": {"eax": "0x000206A6", "ecx": "0X40"},
      "pci": [{"bus": 0, "device": 31, "function": 0, "register": "0xA2", "width": 16, "value": "0x20"}],
      "instruction_budget": "0xFFFFFFFFFFFFFFFF",
      "variables": [{"name": "V", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "size": 2, "pattern": "0xA5"}]})"));
  EXPECT_EQ(s.loadAddress, 0xFFFC0000u);
  EXPECT_EQ(s.cpuid.eax, 0x206A6u);
  EXPECT_EQ(s.cpuid.ecx, 0x40u);
  EXPECT_EQ(s.pci.at(0).reg, 0xA2);
  EXPECT_EQ(s.pci.at(0).value, 0x20u);
  EXPECT_EQ(s.instructionBudget, ~uint64_t{0});
  EXPECT_EQ(s.variables.at(0).data, (std::vector<uint8_t>{0xA5, 0xA5}));
}

TEST(ScenarioAuthoring, UnusedInputsGetANote) {
  // A variable nobody asks for, and the board table under a guessed GUID (the right one is
  // D9A0B452-F7F7-4EBA-8A0F-4410442D3B63): the board table reads zero, and the notes say why.
  const std::string scenario = Write("unused", std::string(R"({"variables": [)") + kSetup + R"(,
      {"name": "BoardConfig", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "data": "01"}],
      "hobs": [{"type": 4, "guid": "D9A0B452-F7F7-4EBA-8A0F-4410442D3B64", "data": "11223344"},
               {"type": 4, "guid": "D9A0B452-F7F7-4EBA-8A0F-4410442D3B63", "data": "55667788"},
               {"type": 4, "guid": "D9A0B452-F7F7-4EBA-8A0F-4410442D3B63", "data": "99AABBCC"}]})");
  const PeirunRun run = Peirun(std::string(MODULE_TE_PATH) + " --json --scenario " + scenario);
  ASSERT_EQ(run.exit, 0) << run.output;
  const json notes = json::parse(run.output)["notes"];
  EXPECT_EQ(notes, json::array({
                       "variables[1] \"BoardConfig\" A04A27F4-DF00-4D42-B552-39511302113D: this "
                       "variable was never read",
                       "hobs[0] D9A0B452-F7F7-4EBA-8A0F-4410442D3B64: not a GUID the module looks "
                       "for (the board "
                       "table's HOB is D9A0B452-F7F7-4EBA-8A0F-4410442D3B63)",
                       "hobs[2] D9A0B452-F7F7-4EBA-8A0F-4410442D3B63: a second board-table HOB; "
                       "the module takes "
                       "the first",
                   }));
  const PeirunRun readable = Peirun(std::string(MODULE_TE_PATH) + " --scenario " + scenario);
  EXPECT_NE(readable.output.find("\nnotes\n  variables[1] \"BoardConfig\""), std::string::npos)
      << readable.output;
  // Every variable of the default board is read, and its one HOB is the board table's.
  EXPECT_EQ(json::parse(
                Peirun(std::string(MODULE_TE_PATH) + " --json --scenario " + Board("default.json"))
                    .output)["notes"],
            json::array());
}

// The printed scenario boots as its source does, a TE image rebased elsewhere too: without
// load_address in the source there is none in the print, and the image runs where it was
// rebased to run.
TEST(ScenarioAuthoring, ThePrintedScenarioBootsLikeItsSource) {
  const char* keys[] = {"file_handle",
                        "instruction_budget",
                        "cpuid",
                        "pci",
                        "gpio_high",
                        "board_window",
                        "cmos",
                        "acpi_timer",
                        "tpm_access",
                        "variable_service",
                        "variables",
                        "hobs",
                        "hob_list_status",
                        "faults"};
  const auto rebased = testsupport::TempPath("rebased.te");
  image::WriteFile(
      rebased.string(),
      image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH)).Rebased(0xFFF00000).Bytes());
  const std::string placed = Write("placed", R"({"load_address": "0xFFF80000"})");
  for (const std::string& scenario : {Board("default.json"), Board("every-path.json"), placed}) {
    SCOPED_TRACE(scenario);
    const PeirunRun printed = Peirun("--print-scenario --scenario " + scenario);
    ASSERT_EQ(printed.exit, 0) << printed.output;
    const json effective = json::parse(printed.output);
    for (const char* key : keys) EXPECT_TRUE(effective.contains(key)) << key;
    EXPECT_EQ(effective.contains("load_address"), scenario == placed);
    const std::string copy = Write("printed", printed.output);
    for (const std::string& te : {std::string(MODULE_TE_PATH), rebased.string()}) {
      SCOPED_TRACE(te);
      json a = json::parse(Peirun(te + " --json --scenario " + scenario).output);
      json b = json::parse(Peirun(te + " --json --scenario " + copy).output);
      EXPECT_EQ(a, b);
    }
    // Printing the printed scenario gives it again.
    EXPECT_EQ(json::parse(Peirun("--print-scenario --scenario " + copy).output), effective);
  }
  EXPECT_EQ(json::parse(Peirun("--print-scenario --scenario " + placed).output)["load_address"],
            "0xFFF80000");
  EXPECT_EQ(json::parse(Peirun(rebased.string() + " --json").output)["load_address"], 0xFFF00000u);
  // Without a scenario: every key at its default, the load address left to the image.
  const json defaults = json::parse(Peirun("--print-scenario").output);
  EXPECT_FALSE(defaults.contains("load_address"));
  EXPECT_EQ(defaults["tpm_access"], nullptr);
  EXPECT_EQ(defaults["variables"], json::array());
}

TEST(ScenarioAuthoring, TheJsonReportDecodesFieldsAndBoardOutputs) {
  // Default board: GPIO 16 high, GPIO 64 low (strap id 1, board mode 1); capability register
  // 5 with Setup[491] = 0 (1600 MT/s); board table 11 22 33 44; processor signature 0x206A7
  // (no safer-mode check, no MSR write). Every-path board: signature 0x206A6 with the chipset
  // bit, SMX, the CMOS flag and a TPM answering 0x81: MSR 0x2E6 written with 0.
  const json d = json::parse(
      Peirun(std::string(MODULE_TE_PATH) + " --json --scenario " + Board("default.json")).output);
  EXPECT_EQ(d["strap_id"], 1);
  EXPECT_EQ(d["board_mode"], 1);
  EXPECT_EQ(d["msr_writes"], json::array());
  auto field = [](const json& report, const char* record, const char* name) {
    return report["fields"][record][name];
  };
  EXPECT_EQ(field(d, "memory", "MemoryFrequency"),
            json::parse(R"({"offset": 1, "size": 2, "value": 1600, "unit": "MT/s"})"));
  // The fields' order is the record's (ModeBlock's table).
  const json order = {"Word00",     "Option02",   "Option04", "ModeFlag05",
                      "ModeFlag06", "ModeFlag07", "Option08"};
  EXPECT_EQ(d["field_order"]["mode"], order);
  EXPECT_EQ(d["fields"]["mode"].size(), order.size());
  EXPECT_EQ(field(d, "memory", "Dword42")["value"], 2000000);
  EXPECT_EQ(field(d, "platform", "BoardTable")["value"], json::array({0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(field(d, "platform", "Dword04")["value"], 0xFED10000u);
  EXPECT_EQ(field(d, "header", "Byte15")["value"], 0xB4);

  const json e = json::parse(
      Peirun(std::string(MODULE_TE_PATH) + " --json --scenario " + Board("every-path.json"))
          .output);
  ASSERT_EQ(e["msr_writes"].size(), 1u);
  EXPECT_EQ(e["msr_writes"][0]["index"], 0x2E6);
  EXPECT_EQ(e["msr_writes"][0]["value"], 0);

  // The timer's polling is one entry unless asked for in full.
  const json full =
      json::parse(Peirun(std::string(MODULE_TE_PATH) + " --json --full-trace --scenario " +
                         Board("every-path.json"))
                      .output);
  const auto reads = e["metrics"]["timer_reads"].get<size_t>();
  ASSERT_GE(reads, 3u);
  size_t runs = 0, single = 0;
  for (const json& event : e["trace"])
    if (event["event"] == "CpuIoIoRead32")
      runs += event.contains("reads") ? event["reads"].get<size_t>() : 0;
  for (const json& event : full["trace"]) single += event["event"] == "CpuIoIoRead32";
  EXPECT_EQ(runs, reads);
  EXPECT_EQ(single, reads);
  EXPECT_EQ(full["trace"].size(), e["trace"].size() + reads - 1);
}

}  // namespace
