// The module as peirun boots it: found in each kind of file, placed where the file, the
// scenario or the base says, given its symbols only by an ELF that describes it, and its
// report annotated with notes and source lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Command.h"
#include "TempFolder.h"
#include "emu/boot/Module.h"
#include "image/Error.h"
#include "image/Hex.h"

namespace {

namespace fs = std::filesystem;

std::string WriteScenario(const std::string& name, const std::string& text) {
  const fs::path path = testsupport::TempPath(name + ".json");
  std::ofstream(path) << text;
  return path.string();
}

// `image` copied into a folder of its own, with `elf` beside it as the module's ELF.
std::string CopyBeside(const std::string& folder, const std::string& image,
                       const std::string& elf = "") {
  const fs::path dir = testsupport::TempPath(folder);
  fs::create_directories(dir);
  fs::copy_file(image, dir / "MemoryInitPolicyPei.te");
  if (!elf.empty()) fs::copy_file(elf, dir / "MemoryInitPolicyPei.elf");
  return (dir / "MemoryInitPolicyPei.te").string();
}

// What the refusal of an address starts with, beside the address itself (the placement in
// each kind of file is proven through peirun, tests/emu/peirun).
TEST(Module, PlacementSaysWhatChoseTheAddress) {
  const std::string te = MODULE_TE_PATH;
  const std::string at = WriteScenario("at", R"({"load_address": 4293918720})");  // 0xFFF00000
  struct Case {
    std::string path;
    std::optional<uint32_t> base;
    std::string scenario;
    uint32_t loadAddress;
    std::string why;
    std::string refusal;
  };
  const Case cases[] = {
      {te, std::nullopt, "", MODULE_XIP_ADDRESS, "where the TE image runs unrelocated",
       te + ": the TE image runs unrelocated at " + image::Hex(MODULE_XIP_ADDRESS, 8)},
      {te, std::nullopt, at, 0xFFF00000, "the scenario's load_address", "load_address"},
      {te, 0xFFE00000, at, 0xFFE00000, "--base", "--base 0xFFE00000"},
  };
  std::ostringstream log;
  for (const Case& c : cases) {
    const emu::Module m = emu::LoadModule(c.path, c.base, std::nullopt, log);
    const emu::Scenario s = emu::ScenarioFor(m, c.scenario, c.base.has_value());
    const emu::Placement p = emu::PlacementOf(m, s, c.base);
    EXPECT_EQ(s.loadAddress, c.loadAddress) << c.path << " " << c.scenario;
    EXPECT_EQ(p.why, c.why) << c.path;
    EXPECT_EQ(p.refusal, c.refusal) << c.path;
  }
}

TEST(Module, SymbolsComeOnlyFromAnElfThatDescribesTheImage) {
  std::ostringstream log;
  EXPECT_TRUE(emu::LoadModule(MODULE_TE_PATH, std::nullopt, std::nullopt, log).symbols);

  const std::string alone = CopyBeside("module_test_alone", MODULE_TE_PATH);
  EXPECT_FALSE(emu::LoadModule(alone, std::nullopt, std::nullopt, log).symbols);
  EXPECT_THROW(emu::ModuleElf(alone, std::nullopt), image::FormatError);
  EXPECT_EQ(emu::ModuleElf(alone, std::string(MODULE_ELF_PATH)), MODULE_ELF_PATH);
  EXPECT_EQ(log.str(), "");

  // The probe's ELF beside the module: not its ELF, said once; named with --elf, refused.
  const std::string wrong = CopyBeside("module_test_wrong", MODULE_TE_PATH, EMU_PROBE_ELF);
  EXPECT_FALSE(emu::LoadModule(wrong, std::nullopt, std::nullopt, log).symbols);
  EXPECT_NE(log.str().find("is not the ELF " + wrong + " was built from; no source lines"),
            std::string::npos)
      << log.str();

  // The module's own ELF without its DWARF beside it: said, and the boot goes on without
  // source lines; named with --elf, refused.
  const std::string bare = CopyBeside("module_test_nodwarf", MODULE_TE_PATH, MODULE_ELF_PATH);
  const std::string stripped = (fs::path(bare).parent_path() / "MemoryInitPolicyPei.elf").string();
  ASSERT_EQ(testsupport::RunCommand("objcopy --strip-debug " + testsupport::ShellQuote(stripped))
                .status,
            0);
  log.str("");
  EXPECT_FALSE(emu::LoadModule(bare, std::nullopt, std::nullopt, log).symbols);
  EXPECT_NE(log.str().find(stripped + ": no DWARF"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("; no source lines\n"), std::string::npos) << log.str();
  EXPECT_THROW(emu::LoadModule(bare, std::nullopt, stripped, log), image::FormatError);
  try {
    emu::LoadModule(MODULE_TE_PATH, std::nullopt, std::string(EMU_PROBE_ELF), log);
    ADD_FAILURE() << "the probe's ELF was taken for the module's";
  } catch (const image::FormatError& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string(MODULE_TE_PATH) + ": not built from " + EMU_PROBE_ELF);
  }
}

TEST(Module, TheBootCarriesNotesAndSourceLines) {
  const std::string unused = WriteScenario(
      "unused", R"({"variables": [{"name": "Unused", "guid": "A04A27F4-DF00-4D42-B552-39511302113D",
                                   "data": "00"}]})");
  std::ostringstream log;
  emu::Board board;
  for (const std::string& path :
       {std::string(MODULE_TE_PATH), CopyBeside("module_test_bare", MODULE_TE_PATH)}) {
    const emu::Module m = emu::LoadModule(path, std::nullopt, std::nullopt, log);
    const emu::Report r = emu::BootModule(board, m, emu::ScenarioFor(m, unused, false));
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_NE(r.notes[0].find("\"Unused\""), std::string::npos) << r.notes[0];
    EXPECT_NE(r.notes[0].find("this variable was never read"), std::string::npos);
    ASSERT_FALSE(r.trace.empty());
    EXPECT_EQ(r.trace[0].where.empty(), !m.symbols) << path;
  }
}

}  // namespace
