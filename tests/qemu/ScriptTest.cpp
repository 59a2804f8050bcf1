// The boot in QEMU as docs/qemu.md tells a user to run it: the page's `fwpack insert` line and
// `scripts/qemu`, run as written from a directory laid out like the source tree, boot to the
// shell and print the policy the emulated board predicts for the same virtual machine; the
// same on Debian's x64 images (IA-32 PEI phase, x64 DXE phase), which scripts/qemu boots in
// qemu-system-x86_64; and the images it cannot boot refused, naming why.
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

// The virtual machine scripts/qemu boots: the q35 board, with the bridge forwarding to the
// firmware's variable service where there is one, whose store as shipped holds none of the
// module's variables.
emu::Scenario ScriptScenario(bool bridge) {
  nlohmann::json j = nlohmann::json::parse(std::ifstream(fs::path(SCENARIO_DIR) / "qemu-q35.json"));
  j["variable_service"] = bridge;
  return emu::ParseScenario(j, SCENARIO_DIR);
}

// What scripts/qemu printed for the boot: the policy the emulated board predicts for that
// machine, and the policy dump's own variable probe.
void ExpectPredictedDump(const testsupport::CommandResult& boot, bool bridge) {
  const emu::Scenario scenario = ScriptScenario(bridge);
  emu::Board emulated;
  const emu::Report report =
      emulated.Boot(image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH)), scenario);
  ASSERT_EQ(report.violations, std::vector<std::string>{});
  EXPECT_EQ(LinesStartingWith(boot.out, "POLICY "), PolicyLines(report));
  const Board board{"Script", "qemu-q35.json", Firmware::Ia32, bridge, false, false};
  EXPECT_EQ(LinesStartingWith(boot.out, "VARIABLE "), VariableLines(board, scenario));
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
    LayOutLikeTheSourceTree();
  }

  // dir_ as the source tree scripts/qemu runs from: its scripts/ and build/.
  void LayOutLikeTheSourceTree() {
    fs::create_directory_symlink(BINARY_DIR, dir_ / "build");
    fs::create_directory_symlink(fs::path(SOURCE_DIR) / "scripts", dir_ / "scripts");
  }

  testsupport::CommandResult RunScript(const fs::path& image) {
    return testsupport::RunCommand("cd " + Q(dir_) + " && scripts/qemu " + Q(image));
  }
};

TEST_F(QemuScript, DocsLineBootsToTheShellAndPrintsTheInstalledPolicy) {
  const std::string commands = DocsBootCommands();
  ASSERT_NE(commands, "") << "docs/qemu.md has no block starting with " << kDocsInsertLine;
  ASSERT_NE(commands.find("scripts/qemu "), std::string::npos) << commands;

  const testsupport::CommandResult boot = testsupport::RunCommand(
      "cd " + Q(dir_) + " && bash -euo pipefail -c " + testsupport::ShellQuote(commands));
  ASSERT_EQ(boot.status, 0) << commands << boot.out << boot.err;
  EXPECT_NE(boot.err.find("booted to the shell prompt"), std::string::npos) << boot.err;
  ExpectPredictedDump(boot, true);
}

// Debian's x64 images run their PEI phase in IA-32 and their DXE phase in x64, which
// qemu-system-i386 cannot run: scripts/qemu boots them in qemu-system-x86_64 with the x64 store.
// The secure-boot build has a PEI variable service for the bridge; the plain one has none, so
// the module goes in with dependency TRUE and nothing reads a variable.
struct X64Image {
  const char* name;
  const char* code;
  bool bridge;
};
void PrintTo(const X64Image& image, std::ostream* out) { *out << image.name; }

class QemuScriptX64 : public QemuScript, public testing::WithParamInterface<X64Image> {
 protected:
  void SetUp() override {
    if (!fs::exists(QEMU_X86_64_PATH)) {
      GTEST_SKIP() << QEMU_X86_64_PATH << " (Debian package qemu-system-x86) is not installed";
    }
    if (!fs::exists(GetParam().code) || !fs::exists(OVMF_X64_VARS_PATH)) {
      GTEST_SKIP() << GetParam().code << " or " << OVMF_X64_VARS_PATH
                   << " (Debian package ovmf) is not installed";
    }
    MakeDirectory();
    LayOutLikeTheSourceTree();
  }
};

TEST_P(QemuScriptX64, BootsInQemuSystemX86_64AndPrintsTheInstalledPolicy) {
  const X64Image& x64 = GetParam();
  std::string peims;
  if (x64.bridge) peims += " --peim " + Q(BRIDGE_FFS_PATH);
  peims += " --peim " + Q(MODULE_FFS_PATH) + (x64.bridge ? "" : ",depex=true");
  peims += " --peim " + Q(POLICY_DUMP_FFS_PATH);
  BuildFirmware(x64.code, peims);

  const testsupport::CommandResult boot = RunScript(run().firmware());
  ASSERT_EQ(boot.status, 0) << boot.out << boot.err;
  EXPECT_NE(boot.err.find("booted to the shell prompt"), std::string::npos) << boot.err;
  ExpectPredictedDump(boot, x64.bridge);
}

INSTANTIATE_TEST_SUITE_P(
    Images, QemuScriptX64,
    testing::Values(X64Image{"SecureBoot", OVMF_X64_CODE_PATH, true},
                    X64Image{"Plain", "/usr/share/OVMF/OVMF_CODE_4M.fd", false}),
    [](const testing::TestParamInfo<X64Image>& info) { return info.param.name; });

// Images scripts/qemu cannot boot, refused before QEMU starts (exit status 2), naming why: an
// x64 PEI phase, where the module never runs; firmware for another processor; a file holding
// no firmware volume (a variable store). Each is skipped when its package is not installed.
TEST_F(QemuScript, RefusesAnImageItCannotBootNamingWhy) {
  struct Refused {
    const char* image;
    const char* package;
    const char* reason;
  };
  const Refused images[] = {
      {"/usr/share/OVMF/OVMF_CODE.fd", "ovmf",
       "its PEI core is built for x64, where the module, an IA-32 PEIM, never runs"},
      {"/usr/share/AAVMF/AAVMF_CODE.fd", "qemu-efi-aarch64",
       "its DXE core is built for AArch64: QEMU's PC machines boot IA-32 and x64 firmware only"},
      {"/usr/share/AAVMF/AAVMF32_CODE.fd", "qemu-efi-arm",
       "its DXE core is built for ARM: QEMU's PC machines boot IA-32 and x64 firmware only"},
      {OVMF_IA32_VARS_PATH, "ovmf-ia32", "holds a PEI or DXE core file"},
  };
  std::string missing;
  for (const Refused& r : images) {
    SCOPED_TRACE(r.image);
    if (!fs::exists(r.image)) {
      missing += std::string(" ") + r.image + " (" + r.package + ")";
      continue;
    }
    const testsupport::CommandResult refused = RunScript(r.image);
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(std::string("qemu: ") + r.image + ": "), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find(r.reason), std::string::npos) << refused.err;
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing;
}

}  // namespace
}  // namespace qemutest
