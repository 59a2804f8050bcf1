// peirun's exit statuses and messages for good and bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Command.h"
#include "ProbeProtocol.h"

namespace {

testsupport::CommandResult Peirun(const std::string& args) {
  return testsupport::RunCommand(std::string(PEIRUN_PATH) + " " + args);
}

// The file name depends on name alone, and an existing file is overwritten. The case table writes
// all its files before the first run, so each case needs a name of its own.
std::string WriteScenario(const std::string& name, const std::string& text) {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("peirun_test_" + name + ".json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before peirun reads it.
  std::ofstream(path) << text;
  return path.string();
}

TEST(Peirun, ExitStatusAndMessages) {
  const std::string probe = EMU_PROBE_TE;
  struct Case {
    std::string args;
    int exit;
    std::string output;  // contained in what peirun printed
  };
  // Status 0 is a finished run, 1 a guest stopped by a fault, 2 input that peirun refuses. The
  // JSON status 4660 is 0x1234 in decimal, and load address 4276092928 is 0xFEE00000. The number
  // 1e400 is too large for a double, and 0x1FFFFFFFF needs 33 bits.
  const Case cases[] = {
      {probe, 0, "status: 0x00001234"},
      {probe + " --json", 0, "\"status\": 4660"},
      {probe + " --scenario " + WriteScenario("hlt", "{\"file_handle\": " + std::to_string(kProbeHlt) + "}"), 1, "privileged instruction HLT"},
      {"/nonexistent.te", 2, "/nonexistent.te"},
      {WriteScenario("not_te", "{}"), 2, "peirun: "},
      {probe + " --scenario /nonexistent.json", 2, "/nonexistent.json: cannot open the scenario file"},
      {probe + " --scenario " + WriteScenario("bad_json", "{"), 2, "not valid JSON"},
      {probe + " --scenario " + WriteScenario("huge_number", R"({"file_handle": 1e400})"), 2,
       "huge_number.json: not valid JSON"},
      {probe + " --scenario " + WriteScenario("unknown", R"({"gpio": []})"), 2, "gpio: unknown key"},
      {probe + " --scenario " + WriteScenario("overlap", R"({"load_address": 4276092928})"), 2,
       "load_address: the image at 0xFEE00000"},
      {"", 2, "IMAGE"},
      {probe + " --base 0777", 2, "peirun: --base 0777: not a number; give decimal digits"},
      {probe + " --base 0x1FFFFFFFF", 2, "peirun: --base 0x1FFFFFFFF: out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testsupport::CommandResult run = Peirun(c.args);
    EXPECT_EQ(run.status, c.exit) << run.out << run.err;
    // Both streams are searched together, so a case does not say which one carries its message.
    EXPECT_NE((run.out + run.err).find(c.output), std::string::npos) << run.out << run.err;
  }
}

}  // namespace
