// The scenario key variable_store: the emulated board's variable service answers from the
// live records of a store file (the one a virtual machine boots with), exactly as if they were
// listed under `variables`; a bad store is a scenario error naming the key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../../image/VariableStoreFixture.h"
#include "TempFolder.h"
#include "emu/boot/Board.h"
#include "emu/report/Json.h"
#include "emu/scenario/Notes.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"
#include "image/Hex.h"
#include "image/Te.h"

namespace {

using namespace storefixture;
using nlohmann::json;
namespace fs = std::filesystem;

// Shows that variables taken from a store file behave like the same variables listed in the
// scenario. For each test SetUp writes store.fd into a directory of its own; Load saves a scenario
// below it and reads it back as a file, and Boot runs the module and returns the report as JSON,
// so two boots can be compared. Index makes the byte pattern used both for the stored records and
// for the expected data, which is why the two sides can be matched exactly.
std::vector<uint8_t> Index(size_t size, uint8_t step) {
  std::vector<uint8_t> bytes(size);
  // The product keeps just its low byte: with step 0x11 eight bytes run from 00 to 77, and with
  // step 3 byte 86 is 258 and is stored as 2.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * step);
  return bytes;
}

// The store's two S3 variables as a scenario lists them.
json S3Variables() {
  // Names, GUIDs and data have to match the records SetUp writes, and so has their order; change
  // both places together.
  return {{{"name", "S3RestoreDataVariable"},
           {"guid", kS3GuidText},
           {"data", image::HexBytes(Index(8, 0x11))}},
          {{"name", "MrcS3RestoreVariable"},
           {"guid", kS3GuidText},
           {"data", image::HexBytes(Index(300, 3))}}};
}

class VariableStoreScenario : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "boards");
    // The provisioned board's variables, "Setup" replaced once (the first copy superseded).
    std::vector<uint8_t> store = EmptyStore(true, 0x2000);
    PutRecords(store, {Record(true, "Setup", kSetupGuid, 7, std::vector<uint8_t>(900), 0x3C),
                       Record(true, "S3RestoreDataVariable", kS3Guid, 7, Index(8, 0x11)),
                       Record(true, "MrcS3RestoreVariable", kS3Guid, 7, Index(300, 3)),
                       Record(true, "Setup", kSetupGuid, 7, Index(900, 1))});
    image::WriteFile((dir_ / "store.fd").string(), store);
  }

  // Writes the scenario into boards/ and loads it from there.
  emu::Scenario Load(const json& scenario) {
    const fs::path path = dir_ / "boards" / "board.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is loaded. The scenario lies in boards/, one level below the store, which is why the
    // tests name it "../store.fd".
    std::ofstream(path) << scenario.dump();
    return emu::LoadScenarioFile(path.string());
  }

  json Boot(const emu::Scenario& scenario) {
    emu::Board board;
    const emu::Report report =
        board.Boot(image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH)), scenario);
    // A violation fails the test but the report is still returned; a fatal assertion can't be used
    // in a function that returns a value.
    EXPECT_EQ(report.violations, std::vector<std::string>{});
    return emu::ReportToJson(report);
  }

  testsupport::TempFolder dir_;
};

TEST_F(VariableStoreScenario, TheBoardAnswersFromTheStoresLiveVariables) {
  json variables = S3Variables();
  // The pattern "index" over 900 bytes equals the stored Index(900, 1). Setup is added last to
  // follow the order in the store.
  variables.push_back(
      {{"name", "Setup"}, {"guid", kSetupGuidText}, {"size", 900}, {"pattern", "index"}});
  const json listed = {{"variables", variables}};
  const json fromStore = Boot(Load({{"variable_store", "../store.fd"}}));
  const json expected = Boot(emu::ParseScenario(listed));
  EXPECT_EQ(fromStore["records"], expected["records"]);
  EXPECT_EQ(fromStore["trace"], expected["trace"]);
  // The comparisons above would also hold if neither boot had found the S3 data; this makes sure
  // that it was there.
  EXPECT_NE(fromStore["records"]["s3_buffer"], nullptr);

  // The size probe of the 300-byte variable, then the read with the needed size.
  std::vector<std::pair<uint32_t, uint32_t>> mrc;  // DataSize passed in, status
  for (const json& e : fromStore["trace"]) {
    if (e["event"] == "GetVariable" && e["name"] == "MrcS3RestoreVariable") {
      mrc.emplace_back(e["size"].get<uint32_t>(), e["status"].get<uint32_t>());
    }
  }
  // 0x80000005 is EFI_BUFFER_TOO_SMALL in its 32-bit form, the answer to a size of 0.
  EXPECT_EQ(mrc, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x80000005u}, {300, 0}}));
}

// A record in deleted transition (0x3E) with no live record of its name is a variable the
// firmware returns, so the board answers with it; beside a live record, the live one.
TEST_F(VariableStoreScenario, TheBoardAnswersWithARecordInDeletedTransitionWhileNoneIsLive) {
  json variables = S3Variables();
  variables.push_back(
      {{"name", "Setup"}, {"guid", kSetupGuidText}, {"size", 900}, {"pattern", "index"}});
  const json expected = Boot(emu::ParseScenario({{"variables", variables}}));
  const std::vector<uint8_t> s3 = Record(true, "S3RestoreDataVariable", kS3Guid, 7, Index(8, 0x11));
  const std::vector<uint8_t> mrc = Record(true, "MrcS3RestoreVariable", kS3Guid, 7, Index(300, 3));
  const std::vector<uint8_t> transition = Record(true, "Setup", kSetupGuid, 7, Index(900, 1), 0x3E);
  const std::vector<uint8_t> older = Record(true, "Setup", kSetupGuid, 7, Index(900, 3), 0x3E);
  const std::vector<uint8_t> live = Record(true, "Setup", kSetupGuid, 7, Index(900, 1));
  for (const auto& records : {std::vector<std::vector<uint8_t>>{s3, transition, mrc},
                              std::vector<std::vector<uint8_t>>{older, s3, mrc, live}}) {
    SCOPED_TRACE(records.size());
    std::vector<uint8_t> store = EmptyStore(true, 0x2000);
    PutRecords(store, records);
    image::WriteFile((dir_ / "store.fd").string(), store);
    const json fromStore = Boot(Load({{"variable_store", "../store.fd"}}));
    EXPECT_EQ(fromStore["records"], expected["records"]);
  }
}

TEST_F(VariableStoreScenario, AListedVariableTakesPrecedenceOverTheStores) {
  const json override = {
      {"name", "Setup"}, {"guid", kSetupGuidText}, {"size", 900}, {"pattern", 7}};
  const emu::Scenario s = Load({{"variable_store", "../store.fd"}, {"variables", {override}}});
  // Both Setups stay in the list: three variables from the store, then the listed one at index 3.
  // Precedence therefore shows when the board answers, which the boot below checks against a
  // scenario that has just the override.
  ASSERT_EQ(s.variables.size(), 4u);
  EXPECT_EQ(s.variables[0].name, "S3RestoreDataVariable");
  EXPECT_EQ(s.variables[2].data, Index(900, 1));
  const json both = Boot(s);
  json variables = S3Variables();
  variables.push_back(override);
  const json expected = Boot(emu::ParseScenario({{"variables", variables}}));
  EXPECT_EQ(both["records"], expected["records"]);
}

// A variable the module never read is named where the file gives it: `variables[0]` is the
// first entry of `variables`, whatever the store holds before it.
TEST_F(VariableStoreScenario, NotesNameAVariableWhereTheScenarioGivesIt) {
  const json unused = {{"name", "Unused"}, {"guid", kSetupGuidText}, {"data", "00"}};
  const emu::Scenario s = Load({{"variable_store", "../store.fd"}, {"variables", {unused}}});
  // Takes the GUID from the loaded scenario, so the request fits the variable exactly. An unknown
  // name fails the test and still returns a request, without a GUID.
  auto request = [&s](const std::string& name) {
    for (const emu::Variable& v : s.variables)
      if (v.name == name) return emu::VariableRequest{name, v.guid};
    ADD_FAILURE() << name << " is not in the scenario";
    return emu::VariableRequest{name, std::nullopt};
  };
  const std::vector<emu::VariableRequest> requests = {request("Setup"),
                                                      request("S3RestoreDataVariable")};
  // The requests are made up here instead of coming from a boot, leaving two variables unread: one
  // from the store and one from the scenario.
  const std::vector<std::string> notes = emu::ScenarioNotes(s, requests);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].rfind("variable_store's \"MrcS3RestoreVariable\"", 0), 0u) << notes[0];
  // rfind with position 0 tests how the note begins and leaves the rest of its wording free.
  // Unused is at index 3 of s.variables, yet the note has to say variables[0].
  EXPECT_EQ(notes[1].rfind("variables[0] \"Unused\"", 0), 0u) << notes[1];
}

TEST_F(VariableStoreScenario, ABadStoreIsAScenarioErrorNamingTheKey) {
  std::vector<uint8_t> unformatted = EmptyStore();
  unformatted[kHeaderLength + 0x14] = 0xFF;
  image::WriteFile((dir_ / "unformatted.fd").string(), unformatted);
  std::vector<uint8_t> repeated = EmptyStore();
  const std::vector<uint8_t> setup = Record(true, "Setup", kSetupGuid, 0x07, {1});
  PutRecords(repeated, {setup, setup, Record(true, std::string(2, '\0'), kS3Guid, 0x07, {1})});
  image::WriteFile((dir_ / "repeated.fd").string(), repeated);
  std::vector<uint8_t> pastRegion = EmptyStore();
  Put32(pastRegion, kHeaderLength + 0x10, 0xE000 - kHeaderLength + 4);
  Put(pastRegion, 0xF000,
      {0x2B, 0x29, 0x58, 0x9E, 0x68, 0x7C, 0x7D, 0x49, 0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B,
       0x95});  // the fault-tolerant-write working block
  image::WriteFile((dir_ / "past-region.fd").string(), pastRegion);
  const struct {
    json value;
    const char* fault;
  } cases[] = {{"../missing.fd", "cannot open"},
               {"../unformatted.fd", "not formatted"},
               {"../repeated.fd",
                "variable record at 0xFC: its name is NULs only; variable record at 0xB0: a "
                "second live record of Setup"},
               {"../past-region.fd", "its size 0xDFBC runs past the variable region"},
               {7, "expected a string"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    try {
      Load({{"variable_store", c.value}});
      ADD_FAILURE() << "accepted";
    } catch (const emu::ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find("variable_store"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
  }
}

}  // namespace
