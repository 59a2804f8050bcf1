// Where the policy bytes come from on the default board, against the record tables: each
// field that carries an input names exactly the bytes its table row gives, every other
// field is constant.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "emu/analysis/Explain.h"
#include "emu/boot/Board.h"
#include "emu/report/PolicyDecode.h"
#include "emu/report/Readable.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"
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
  // Every byte of an input is changed more than one way.
  EXPECT_GE(p.changes, 2u);
  EXPECT_GT(p.boots, 900 * p.changes);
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
  EXPECT_NE(text.find("Option0F             0x01           <- Setup[492]\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("MemoryFrequency      0x0640         <- Setup[491], config 0:0:0 0xE4\n"),
            std::string::npos);
  EXPECT_NE(text.find("Byte00               0x19           <- constant\n"), std::string::npos);
}

TEST(Explain, TheJsonMapGivesEachFieldItsInputsAndEachInputItsFields) {
  const nlohmann::json j = emu::ProvenanceToJson(DefaultBoard().from);
  nlohmann::json frequency;
  for (const nlohmann::json& f : j["fields"]["memory"])
    if (f["name"] == "MemoryFrequency") frequency = f;
  EXPECT_EQ(frequency["from"], nlohmann::json::array({"Setup[491]", "config 0:0:0 0xE4"}));
  size_t setupBytes = 0;
  for (const nlohmann::json& input : j["inputs"]) {
    const std::string label = input["input"];
    if (label.rfind("Setup[", 0) != 0) continue;
    ++setupBytes;
    if (label == "Setup[492]")
      EXPECT_EQ(input["feeds"], nlohmann::json::array({"memory.Option0F"}));
    if (label == "Setup[493]") EXPECT_EQ(input["feeds"], nlohmann::json::array());
  }
  EXPECT_EQ(setupBytes, 900u);
}

}  // namespace
