// Where the policy bytes come from on the default board, against the record tables: each
// field that carries an input names exactly the bytes its table row gives, every other
// field is constant.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "emu/analysis/Explain.h"
#include "emu/boot/Board.h"
#include "emu/report/PolicyDecode.h"
#include "emu/report/Readable.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"
#include "image/Guids.h"
#include "image/Hex.h"
#include "image/Te.h"

namespace {

struct Explained {
  emu::Report report;
  emu::Provenance from;
};

Explained ExplainBoard(const std::string& name) {
  const image::TeImage te = image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH));
  const emu::Scenario s = emu::LoadScenarioFile(std::string(SCENARIO_DIR) + "/" + name);
  emu::Board board;
  emu::Report report = board.Boot(te, s);
  EXPECT_EQ(report.violations, std::vector<std::string>{}) << name;
  emu::Provenance from = emu::Explain(board, te, s, report);
  return Explained{std::move(report), std::move(from)};
}

const Explained& DefaultBoard() {
  static const Explained explained = ExplainBoard("default.json");
  return explained;
}

// The Setup bytes of the map that the start-up sequence's copy gives the policy.
const std::set<int> kSetupMap = {277, 405, 407, 408, 491, 492, 510, 511,
                                 512, 516, 518, 519, 520, 521, 831};

// The inputs one byte of a record depends on, as labels.
std::set<std::string> ByteSources(const std::string& record, size_t offset) {
  const emu::Provenance& p = DefaultBoard().from;
  std::set<std::string> labels;
  for (size_t input : p.sources.at(record).at(offset)) labels.insert(p.inputs[input].Label());
  return labels;
}

std::string Byte(const std::string& family, int index) {
  return family + "[" + std::to_string(index) + "]";
}

TEST(Explain, EachFieldNamesTheInputsOfItsTableRow) {
  // record, field, the inputs of each of its bytes (one set for all bytes when only one is given).
  // The default board has GPIO 16 high and GPIO 64 low (strap id 1): board mode 1 follows
  // from GPIO 16 alone, so window byte 0x45 and Setup byte 402 are never reached; flipping
  // GPIO 64 gives strap id 3, which reads Setup[402] = 1 and so the same mode.
  struct Row {
    const char* record;
    const char* field;
    std::vector<std::set<std::string>> bytes;
  };
  const std::string hob = "board-table HOB";
  const std::string s3 = "S3RestoreDataVariable";
  const Row rows[] = {
      {"platform", "BoardTable", {{Byte(hob, 0)}, {Byte(hob, 1)}, {Byte(hob, 2)}, {Byte(hob, 3)}}},
      {"mode", "Option02", {{"Setup[405]"}, {}}},  // zero-extended: the high byte is always 0
      {"mode", "Option04", {{"Setup[408]"}}},
      {"mode", "ModeFlag05", {{"GPIO 16"}}},
      {"mode", "ModeFlag06", {{"GPIO 16"}}},
      {"mode", "ModeFlag07", {{"GPIO 16"}}},
      {"mode", "Option08", {{"Setup[407]"}}},
      {"memory", "MemoryFrequency", {{"Setup[491]", "config 0:0:0 0xE4"}}},
      {"memory", "Option0F", {{"Setup[492]"}}},
      {"memory", "Option10", {{"Setup[277]"}}},
      {"memory", "S3RestoreDataLow", {{Byte(s3, 0)}, {Byte(s3, 1)}, {Byte(s3, 2)}, {Byte(s3, 3)}}},
      {"memory", "S3RestoreDataHigh", {{Byte(s3, 4)}, {Byte(s3, 5)}, {Byte(s3, 6)}, {Byte(s3, 7)}}},
      {"array", "Option00", {{"Setup[510]"}}},
      {"array", "Option01", {{"Setup[511]"}}},
      {"array", "Option02", {{"Setup[512]"}}},
      {"array", "Option03", {{"Setup[516]"}}},
      {"array", "Options04", {{"Setup[518]"}, {"Setup[519]"}, {"Setup[520]"}, {"Setup[521]"}}},
      {"array", "Option29", {{"Setup[831]"}}},
  };
  std::map<std::string, const Row*> byField;
  for (const Row& row : rows) byField[std::string(row.record) + "." + row.field] = &row;

  size_t checked = 0;
  for (const emu::RecordLayout* layout : emu::AllLayouts()) {
    for (const emu::Field& f : layout->fields) {
      const auto it = byField.find(std::string(layout->key) + "." + f.name);
      for (uint32_t i = 0; i < f.size; ++i) {
        SCOPED_TRACE(std::string(layout->key) + "." + f.name + " byte " + std::to_string(i));
        std::set<std::string> expected;  // constant
        if (it != byField.end())
          expected = it->second->bytes.size() == 1 ? it->second->bytes[0] : it->second->bytes.at(i);
        EXPECT_EQ(ByteSources(layout->key, f.offset + i), expected);
      }
      checked += it != byField.end();
    }
  }
  EXPECT_EQ(checked, std::size(rows));

  // The S3 restore buffer holds "MrcS3RestoreVariable" byte for byte.
  const auto& buffer = DefaultBoard().report.records.s3Buffer;
  ASSERT_TRUE(buffer.has_value());
  for (size_t i = 0; i < buffer->bytes.size(); ++i)
    EXPECT_EQ(ByteSources("s3_buffer", i),
              std::set<std::string>{Byte("MrcS3RestoreVariable", static_cast<int>(i))});
}

TEST(Explain, TheInverseMapListsTheSetupBytesTheModuleReadAndNoOthers) {
  // Byte 402 belongs to the board-mode read, which this board never reaches.
  const std::set<int>& read = kSetupMap;
  const emu::Provenance& p = DefaultBoard().from;
  std::set<int> feeding;
  for (const auto& [record, bytes] : p.sources)
    for (const std::vector<size_t>& inputs : bytes)
      for (size_t input : inputs)
        if (p.inputs[input].family == "Setup")
          feeding.insert(static_cast<int>(p.inputs[input].index));
  EXPECT_EQ(feeding, read);

  const std::string map = emu::FormatInverseMap(p);
  EXPECT_NE(map.find("Setup[491] -> memory.MemoryFrequency\n"), std::string::npos) << map;
  EXPECT_NE(map.find("Setup[518-521] -> array.Options04\n"), std::string::npos) << map;
  EXPECT_NE(map.find("Setup bytes never read: 0-276, 278-404, 406, 409-490, 493-509, 513-515, 517, "
                     "522-830, 832-899\n"),
            std::string::npos)
      << map;
  EXPECT_TRUE(p.unsettled.empty());
  EXPECT_TRUE(p.untried.empty());
  // Every byte the module read is changed more than one way; the others are not changed.
  EXPECT_GE(p.changes, 2u);
  EXPECT_GT(p.boots, kSetupMap.size() * p.changes);
  EXPECT_LT(p.boots, 900u);
}

TEST(Explain, TheModuleReadsTheSetupBytesOfTheMapAndNoOthers) {
  // The every-path board has both straps high (strap id 3) and window byte 0x45 not 4, so the
  // board-mode selection reads "Setup" again and takes byte 402 from it: the mode flags come
  // from that byte and the window byte (either straps alone flipped gives strap id 2, the
  // same path, or 1, board mode 1 as byte 402 = 1 gives). On the default board (strap id 1)
  // they come from GPIO 16 alone.
  struct Case {
    const char* board;
    std::set<int> read;
    std::set<std::string> modeFlags;
  };
  std::set<int> withBoardMode = kSetupMap;
  withBoardMode.insert(402);
  const Case cases[] = {{"default.json", kSetupMap, {"GPIO 16"}},
                        {"every-path.json", withBoardMode, {"Setup[402]", "board window 0x45"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    const Explained e = ExplainBoard(c.board);
    const std::vector<bool>& watched = e.from.read.at("Setup");
    std::set<int> read;
    for (size_t i = 0; i < watched.size(); ++i)
      if (watched[i]) read.insert(static_cast<int>(i));
    EXPECT_EQ(read, c.read);
    // All 8 bytes of "S3RestoreDataVariable" become the two S3 restore words.
    EXPECT_EQ(e.from.read.at("S3RestoreDataVariable"), std::vector<bool>(8, true));
    for (size_t flag = 0x05; flag <= 0x07; ++flag) {
      std::set<std::string> labels;
      for (size_t input : e.from.sources.at("mode").at(flag))
        labels.insert(e.from.inputs[input].Label());
      EXPECT_EQ(labels, c.modeFlags) << "mode flag at " << flag;
    }
  }
}

TEST(Explain, TheReadableReportSaysHowTheMapWasFound) {
  const Explained& e = DefaultBoard();
  const emu::ReadableAnnex annex = emu::ProvenanceAnnex(e.from);
  const std::string text = emu::FormatReadable(e.report, emu::TraceForm::Collapsed, &annex);
  EXPECT_NE(text.find("found by booting"), std::string::npos);
  EXPECT_NE(text.find("with each input changed"), std::string::npos);
  EXPECT_NE(text.find("Option0F             0x01           <- Setup[492] = 0x01 (rule: "
                      "Setup[492])\n"),
            std::string::npos)
      << text;
  // The capability register's value when it decided, the rule's result in the field's unit,
  // and the rule.
  EXPECT_NE(text.find("MemoryFrequency      0x0640 (1600 MT/s) <- Setup[491] = 0x00, config 0:0:0 "
                      "0xE4 = 0x00000005 -> 1600 MT/s (rule: Setup[491] 1-5 selects "),
            std::string::npos);
  // A field of the module's own value shows its rule alone.
  EXPECT_NE(text.find("Byte00               0x19           <- constant 0x19\n"), std::string::npos);
  EXPECT_NE(text.find("Array09              08 08 08 08 08 08 08 08 08 08 08 08 08 08 08 08 <- "
                      "constant: each of its 16 bytes 0x08\n"),
            std::string::npos);
}

TEST(Explain, TheJsonMapGivesEachFieldItsInputsAndEachInputItsFields) {
  const nlohmann::json j = emu::ProvenanceToJson(DefaultBoard().from);
  // Inputs are objects: the default board's Setup byte 491 is 0, the capability register 5.
  EXPECT_EQ(j["fields"]["memory"]["MemoryFrequency"]["from"], nlohmann::json::parse(R"([
      {"kind": "variable", "name": "Setup", "offset": 491, "value": 0, "label": "Setup[491]"},
      {"kind": "config", "address": "0:0:0", "offset": 228, "value": 5,
       "label": "config 0:0:0 0xE4"}])"));
  EXPECT_EQ(j["field_order"]["memory"][1], "MemoryFrequency");
  // Each field's rule, as a string.
  EXPECT_EQ(j["fields"]["memory"]["Option0F"]["rule"], "Setup[492]");
  EXPECT_EQ(j["fields"]["platform"]["Byte2D"]["rule"], "constant 0x90");
  std::set<int> setupBytes;
  for (const nlohmann::json& input : j["inputs"]) {
    if (input["kind"] != "variable" || input["name"] != "Setup") continue;
    setupBytes.insert(input["offset"].get<int>());
    if (input["offset"] == 492)
      EXPECT_EQ(input["feeds"], nlohmann::json::array({"memory.Option0F"}));
  }
  // Only the bytes the module read are inputs.
  EXPECT_EQ(setupBytes, kSetupMap);
}

// The default board's scenario with a changed "Setup".
emu::Scenario DefaultWithSetup(const std::function<void(std::vector<uint8_t>&)>& change) {
  emu::Scenario s = emu::LoadScenarioFile(std::string(SCENARIO_DIR) + "/default.json");
  for (emu::Variable& v : s.variables)
    if (v.name == "Setup") change(v.data);
  return s;
}

// The value of an input as the scenario gives it.
uint64_t ScenarioValue(const emu::Scenario& s, const nlohmann::json& input) {
  const std::string kind = input["kind"];
  if (kind == "variable")
    for (const emu::Variable& v : s.variables)
      if (v.name == input["name"]) return v.data.at(input["offset"].get<size_t>());
  if (kind == "hob")
    for (const emu::HobEntry& h : s.hobs)
      if (h.guid == image::kBoardTableHobGuid) return h.data.at(input["offset"].get<size_t>());
  if (kind == "gpio")
    return std::count(s.gpioHigh.begin(), s.gpioHigh.end(), input["offset"].get<int>());
  if (kind == "config") {
    uint64_t value = 0;  // an unlisted register reads 0
    for (const emu::PciSetting& r : s.pci)
      if (r.reg == input["offset"]) value = r.value;
    return value;
  }
  ADD_FAILURE() << "no scenario value for " << input.dump();
  return 0;
}

TEST(Explain, OnRandomSetupBytesEachFieldGivesTheValueOfEachInputItNames) {
  std::mt19937 random(21);
  const emu::Scenario s = DefaultWithSetup([&random](std::vector<uint8_t>& data) {
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  });
  const image::TeImage te = image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH));
  emu::Board board;
  const emu::Report report = board.Boot(te, s);
  const emu::Provenance p = emu::Explain(board, te, s, report);
  const nlohmann::json j = emu::ProvenanceToJson(p);
  std::set<int> setupBytes;
  for (const auto& [record, fields] : j["fields"].items())
    for (const auto& [name, field] : fields.items())
      for (const nlohmann::json& input : field["from"]) {
        SCOPED_TRACE(record + "." + name + " <- " + input["label"].get<std::string>());
        EXPECT_EQ(input["value"], ScenarioValue(s, input));
        if (input["kind"] == "variable" && input["name"] == "Setup")
          setupBytes.insert(input["offset"].get<int>());
      }
  // Every Setup byte of the map shows up with its value, on the field's readable line too.
  EXPECT_EQ(setupBytes, kSetupMap);
  const emu::ReadableAnnex annex = emu::ProvenanceAnnex(p);
  const std::string text = emu::FormatReadable(report, emu::TraceForm::Collapsed, &annex);
  for (const emu::Variable& v : s.variables) {
    if (v.name != "Setup") continue;
    const std::string option0F = image::Hex(v.data.at(492), 2);
    EXPECT_NE(text.find("Option0F             " + option0F +
                        "           <- Setup[492] = " + option0F + " (rule: Setup[492])\n"),
              std::string::npos)
        << text;
  }
}

TEST(Explain, TheOutputsOutsideThePolicyNameTheirInputs) {
  // Strap id from both straps; board mode from GPIO 16 for strap id 1, from Setup[402] and
  // window byte 0x45 for strap id 3; the CMOS flag cleared from its own byte; the MSR write
  // from the signature, SMX, the chipset bit, the CMOS flag and the TPM.
  using Expected = std::pair<std::string, std::set<std::string>>;
  struct Case {
    const char* board;
    std::map<std::string, Expected> outputs;
  };
  const Case cases[] = {
      {"default.json",
       {{"strap id", {"0x01", {"GPIO 16", "GPIO 64"}}},
        {"board mode", {"0x01", {"GPIO 16"}}},
        {"CMOS writes", {"0x33 <- 0x00", {"CMOS 0x33"}}},
        {"MSR writes", {"none", {}}}}},
      {"every-path.json",
       {{"strap id", {"0x03", {"GPIO 16", "GPIO 64"}}},
        {"board mode", {"0x01", {"Setup[402]", "board window 0x45"}}},
        {"CMOS writes", {"0x33 <- 0x00", {"CMOS 0x33"}}},
        {"MSR writes",
         {"0x2E6 <- 0x0",
          {"CPUID eax", "CPUID ecx", "config 0:31:0 0xA2", "CMOS 0x3E", "TPM_ACCESS"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    const nlohmann::json j = emu::ProvenanceToJson(ExplainBoard(c.board).from);
    for (const auto& [name, expected] : c.outputs) {
      SCOPED_TRACE(name);
      const nlohmann::json& output = j["outputs"][name];
      EXPECT_EQ(output["value"], expected.first);
      std::set<std::string> labels;
      for (const nlohmann::json& input : output["from"]) labels.insert(input["label"]);
      EXPECT_EQ(labels, expected.second);
    }
  }
}

TEST(Explain, BootsOnlyForTheBytesReadAndStopsAtItsLimit) {
  const image::TeImage te = image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH));
  emu::Board board;
  // A 20 KB variable the module never reads adds no boot.
  const emu::Scenario s = emu::LoadScenarioFile(std::string(SCENARIO_DIR) + "/default.json");
  emu::Scenario large = s;
  large.variables.push_back({"Unread", s.variables[0].guid, std::vector<uint8_t>(20000, 0x5A)});
  const emu::Provenance p = emu::Explain(board, te, large, board.Boot(te, large));
  EXPECT_EQ(p.boots, DefaultBoard().from.boots);
  EXPECT_TRUE(p.untried.empty());

  const emu::Provenance capped = emu::Explain(board, te, s, board.Boot(te, s), 10);
  EXPECT_EQ(capped.boots, 10u);
  EXPECT_FALSE(capped.untried.empty());
  const emu::ReadableAnnex annex = emu::ProvenanceAnnex(capped);
  EXPECT_NE(annex.preface.find("stopped at its limit of 10 boots"), std::string::npos)
      << annex.preface;
  EXPECT_NE(emu::FormatInverseMap(capped).find("not tried (the limit of 10 boots): "),
            std::string::npos);
}

}  // namespace
