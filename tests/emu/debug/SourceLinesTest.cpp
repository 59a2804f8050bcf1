// peirun's source lines for events, hangs and violations, checked against what binutils'
// addr2line reads from the ELF's own line table at each pc.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Command.h"
#include "ProbeProtocol.h"
#include "TempFolder.h"

namespace {

using nlohmann::json;

// Joins standard output and standard error, in that order, so callers can search messages from
// either one. The exit status is dropped unless the caller passes a pointer, so a failing tool
// shows only through its text.
std::string Output(const std::string& command, int* exit = nullptr) {
  const testsupport::CommandResult run = testsupport::RunCommand(command);
  if (exit) *exit = run.status;
  return run.out + run.err;
}

// The whole output must be one JSON document: any text on standard error would follow the report
// and make the parse throw. The exit status is not looked at, so a run that ends in a violation
// still yields its report.
json Peirun(const std::string& args) {
  return json::parse(Output(std::string(PEIRUN_PATH) + " --json " + args));
}

std::string WriteScenario(const std::string& name, const std::string& text) {
  const auto path = testsupport::TempPath(name + ".json");
  std::ofstream(path) << text;
  return path.string();
}

// All three fields stay text, because ExpectSame compares them with pieces cut from peirun's own
// string.
struct Place {
  std::string function;
  std::string file;  // file name without its folder
  std::string line;
};

// For each link-time address: the function addr2line names, and the file and line of the
// ELF's line table as objdump decodes it (the last row at the highest address not above it).
std::vector<Place> Oracle(const std::string& elf, const std::vector<uint64_t>& addresses) {
  struct Row {
    uint64_t address;
    std::string file, line;
  };
  std::vector<Row> rows;
  std::istringstream table(Output("objdump --dwarf=decodedline " + elf));
  for (std::string text; std::getline(table, text);) {
    std::istringstream in(text);
    std::vector<std::string> f;
    for (std::string field; in >> field;) f.push_back(field);
    // Headings, blank lines and rows without a numeric line number fail this test and are skipped.
    // A row needs a decimal second field and a third that starts with 0x.
    if (f.size() >= 3 && f[2].rfind("0x", 0) == 0 &&
        f[1].find_first_not_of("0123456789") == std::string::npos)
      rows.push_back({std::stoull(f[2], nullptr, 16), f[0], f[1]});
  }
  std::ostringstream command;
  // std::hex stays in force on the stream, so each address appended below is printed in
  // hexadecimal. One run answers for them all, in the order given.
  command << "addr2line -C -f -e " << elf << std::hex;
  for (uint64_t a : addresses) command << " 0x" << a;
  std::istringstream names(Output(command.str()));
  std::vector<Place> places;
  for (uint64_t a : addresses) {
    // With -f, addr2line prints two lines per address, the function and then file:line. The second
    // must be read to stay in step, but is dropped since the place comes from the rows.
    std::string function, ignored;
    std::getline(names, function);
    std::getline(names, ignored);
    // This prefix has to go before the cut at the first parenthesis, or "(anonymous
    // namespace)::Read(int)" would become an empty name instead of "Read".
    for (const std::string prefix = "(anonymous namespace)::"; function.rfind(prefix, 0) == 0;)
      function.erase(0, prefix.size());
    Place place{function.substr(0, function.find('(')), "", ""};
    // The first pass finds the highest row address not above the pc, and the second lets later
    // rows at that address overwrite earlier ones. With rows at 0x10, 0x14, 0x14 and 0x20, a pc of
    // 0x16 takes the second row at 0x14.
    uint64_t bestAddress = 0;
    for (const Row& r : rows)
      if (r.address <= a && r.address >= bestAddress) bestAddress = r.address;
    for (const Row& r : rows)
      if (r.address == bestAddress) place.file = r.file, place.line = r.line;
    places.push_back(place);
  }
  return places;
}

// Checks "Function path:line[ in ...]" against the oracle's answer for the same pc.
void ExpectSame(const std::string& where, const Place& place) {
  SCOPED_TRACE(where);
  std::istringstream in(where);
  std::string function, fileLine;
  in >> function >> fileLine;
  // Searching from the right splits off the line number even if the path itself has a colon.
  const size_t colon = fileLine.rfind(':');
  EXPECT_EQ(function, place.function);
  EXPECT_EQ(std::filesystem::path(fileLine.substr(0, colon)).filename().string(), place.file);
  EXPECT_EQ(fileLine.substr(colon + 1), place.line);
}

TEST(SourceLines, EveryEventOfTheEveryPathBoardHasTheLineOfItsPc) {
  const std::string scenario = std::string(SCENARIO_DIR) + "/every-path.json";
  const json atLink = Peirun(std::string(MODULE_TE_PATH) + " --scenario " + scenario);
  const json moved =
      Peirun(std::string(MODULE_TE_PATH) + " --base 0xFFF00000 --scenario " + scenario);
  // The ELF's tables hold link-time addresses, so the pcs of this run can go to the oracle
  // unchanged only while the delta is zero.
  ASSERT_EQ(atLink["relocation_delta"], 0);
  // The delta is an unsigned 32-bit value, and adding it wraps: pc 0x1010 with delta 0xFFFFF000
  // gives 0x10. A move to a lower base is therefore checked by the same sum.
  const auto delta = moved["relocation_delta"].get<uint32_t>();
  ASSERT_NE(delta, 0u);

  std::vector<uint64_t> pcs;
  for (const json& e : atLink["trace"]) pcs.push_back(e["pc"].get<uint64_t>());
  const std::vector<Place> places = Oracle(MODULE_ELF_PATH, pcs);
  ASSERT_EQ(places.size(), pcs.size());
  // Without a floor, an empty or very short trace would let the loop pass having checked almost
  // nothing.
  ASSERT_GT(pcs.size(), 30u);
  for (size_t i = 0; i < pcs.size(); ++i) {
    const json& e = atLink["trace"][i];
    SCOPED_TRACE(e.dump());
    ASSERT_TRUE(e["where"].is_string());
    ExpectSame(e["where"], places[i]);
    // Relocated, the pc moves by the delta and the source line stays.
    EXPECT_EQ(moved["trace"][i]["pc"].get<uint32_t>(),
              static_cast<uint32_t>(e["pc"].get<uint32_t>() + delta));
    EXPECT_EQ(moved["trace"][i]["where"], e["where"]);
  }
  // A foundation call is placed at its call site: the variable reads at the variable reader.
  for (const json& e : atLink["trace"])
    if (e["event"] == "GetVariable")
      EXPECT_EQ(e["where"].get<std::string>().rfind("ReadVariable ", 0), 0u);
}

TEST(SourceLines, AHangAndAViolationNameTheirFunctionAndLine) {
  struct Case {
    const char* name;
    std::string image;
    std::string elf;
    std::string scenario;
    std::string message;
  };
  const Case cases[] = {
      // A stuck timer: the TPM poll's first stall never ends.
      {"hang", MODULE_TE_PATH, MODULE_ELF_PATH,
       R"({"cpuid": {"eax": "0x206A6", "ecx": "0x40"}, "cmos": [{"offset": "0x3E", "value": 4}],
           "pci": [{"bus": 0, "device": 31, "function": 0, "register": "0xA2", "width": 16, "value": "0x20"}],
           "tpm_access": [0], "acpi_timer": {"ticks_per_read": 0}, "instruction_budget": 200000})",
       "instruction budget exceeded"},
      {"privileged instruction", EMU_PROBE_TE,
       std::filesystem::path(EMU_PROBE_TE).replace_extension(".elf").string(),
       "{\"file_handle\": " + std::to_string(kProbeHlt) + "}", "privileged instruction HLT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case's name contains a space, and the path goes unquoted into the command, so the
    // files get short names of their own.
    const std::string scenario = WriteScenario(c.name[0] == 'h' ? "hang" : "hlt", c.scenario);
    const json report = Peirun(c.image + " --scenario " + scenario);
    ASSERT_EQ(report["violations"].size(), 1u);
    EXPECT_NE(report["violations"][0].get<std::string>().find(c.message), std::string::npos);
    const json& place = report["violation_places"][0];
    ASSERT_TRUE(place["where"].is_string());
    // No --base is passed, so the reported pc is looked up as a link-time address.
    ExpectSame(place["where"], Oracle(c.elf, {place["pc"].get<uint64_t>()}).at(0));

    int exit = 0;
    // The same scenario runs again without --json, to check that the readable report carries the
    // same message and place and that the exit status is 1.
    const std::string text =
        Output(std::string(PEIRUN_PATH) + " " + c.image + " --scenario " + scenario, &exit);
    EXPECT_EQ(exit, 1);
    EXPECT_NE(text.find(c.message), std::string::npos);
    EXPECT_NE(text.find(place["where"].get<std::string>()), std::string::npos) << text;
  }
}

TEST(SourceLines, TheElfIsFoundBesideTheImageOrNamedAndMustBeTheImages) {
  namespace fs = std::filesystem;
  const std::string probeElf = fs::path(EMU_PROBE_TE).replace_extension(".elf").string();
  // A copy of the image alone, and one beside an ELF it was not built from.
  const fs::path alone = testsupport::TempPath("alone");
  const fs::path stale = testsupport::TempPath("stale");
  for (const fs::path& dir : {alone, stale}) {
    fs::create_directories(dir);
    fs::copy_file(MODULE_TE_PATH, dir / "Module.te", fs::copy_options::overwrite_existing);
  }
  fs::copy_file(probeElf, stale / "Module.elf", fs::copy_options::overwrite_existing);
  const std::string te = (alone / "Module.te").string();
  struct Case {
    std::string args;
    int exit;
    bool lines;
    const char* output;  // contained in what peirun printed
  };
  const Case cases[] = {
      {te, 0, false, ""},
      {te + " --elf " + MODULE_ELF_PATH, 0, true, ""},
      {(stale / "Module.te").string(), 0, false, "Module.elf is not the ELF"},
      {te + " --elf " + probeElf, 2, false, "not built from"},
      {te + " --elf " + te, 2, false, "not an ELF32 file"},
      {te + " --elf /nonexistent.elf", 2, false, "/nonexistent.elf: cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int exit = 0;
    const std::string out = Output(std::string(PEIRUN_PATH) + " " + c.args, &exit);
    EXPECT_EQ(exit, c.exit) << out;
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
    if (c.exit == 0)
      EXPECT_EQ(out.find(" @ LocateVariableService ") != std::string::npos, c.lines) << out;
  }
}

}  // namespace
