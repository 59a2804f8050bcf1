// The boot in QEMU as docs/qemu.md tells a user to run it: the page's `fwpack insert` line and
// `scripts/qemu`, run as written from a directory laid out like the source tree, boot to the
// shell and print the policy the emulated board predicts for the same virtual machine.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Boards.h"
#include "Command.h"
#include "ConsolePrediction.h"
#include "QemuRun.h"
#include "emu/boot/Board.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"
#include "image/Te.h"

namespace qemutest {
namespace {

constexpr const char* kDocsInsertLine = "build/tools/cli/fwpack insert ";

// The fenced block of docs/qemu.md that starts with the `fwpack insert` line.
std::string DocsBootCommands() {
  std::ifstream page(fs::path(SOURCE_DIR) / "docs" / "qemu.md");
  std::string line, block;
  bool inBlock = false, wanted = false;
  while (std::getline(page, line)) {
    if (line.rfind("```", 0) == 0) {
      if (inBlock && wanted) return block;
      inBlock = !inBlock;
      block.clear();
      wanted = false;
      continue;
    }
    if (inBlock && block.empty()) wanted = line.rfind(kDocsInsertLine, 0) == 0;
    if (inBlock) block += line + "\n";
  }
  return "";
}

// The virtual machine scripts/qemu boots: the q35 board with the bridge forwarding to the
// firmware's variable service, whose store as shipped holds none of the module's variables.
emu::Scenario ScriptScenario() {
  nlohmann::json j = nlohmann::json::parse(std::ifstream(fs::path(SCENARIO_DIR) / "qemu-q35.json"));
  j["variable_service"] = true;
  return emu::ParseScenario(j, SCENARIO_DIR);
}

class QemuScript : public QemuTest {
 protected:
  void SetUp() override {
    if (!fs::exists(QEMU_I386_PATH)) {
      GTEST_SKIP() << QEMU_I386_PATH << " (Debian package qemu-system-x86) is not installed";
    }
    if (!fs::exists(OVMF_IA32_CODE_PATH) || !fs::exists(OVMF_IA32_VARS_PATH)) {
      GTEST_SKIP() << "the IA-32 firmware (Debian package ovmf-ia32) is not installed";
    }
    MakeDirectory();
  }
};

TEST_F(QemuScript, DocsLineBootsToTheShellAndPrintsTheInstalledPolicy) {
  const std::string commands = DocsBootCommands();
  ASSERT_NE(commands, "") << "docs/qemu.md has no block starting with " << kDocsInsertLine;
  ASSERT_NE(commands.find("scripts/qemu "), std::string::npos) << commands;
  fs::create_directory_symlink(BINARY_DIR, dir_ / "build");
  fs::create_directory_symlink(fs::path(SOURCE_DIR) / "scripts", dir_ / "scripts");

  const testsupport::CommandResult boot = testsupport::RunCommand(
      "cd " + Q(dir_) + " && bash -euo pipefail -c " + testsupport::ShellQuote(commands));
  ASSERT_EQ(boot.status, 0) << commands << boot.out << boot.err;
  EXPECT_NE(boot.err.find("booted to the shell prompt"), std::string::npos) << boot.err;

  const emu::Scenario scenario = ScriptScenario();
  emu::Board emulated;
  const emu::Report report =
      emulated.Boot(image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH)), scenario);
  ASSERT_EQ(report.violations, std::vector<std::string>{});
  EXPECT_EQ(LinesStartingWith(boot.out, "POLICY "), PolicyLines(report));
  const Board bridged{"Script", "qemu-q35.json", Firmware::Ia32, true, false, false};
  EXPECT_EQ(LinesStartingWith(boot.out, "VARIABLE "), VariableLines(bridged, scenario));
}

}  // namespace
}  // namespace qemutest
