// The module and the bridge as EDK2 builds them from the package's source INFs
// (scripts/edk2-package: each release scripts/edk2-firmware left, each toolchain it has) against
// what the package ships: headers that compile with each release's MdePkg, the same dependency
// expressions, and the same boots. peirun diff
// finds EDK2's TE of the module the same as ours on every board of scenarios/ and on every
// board the module's own suite boots it on; the module's suite and the bridge's entry and call
// cases pass on EDK2's images. Skipped when no release was there to build with.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "BoardJson.h"
#include "Command.h"
#include "TempFolder.h"
#include "image/Te.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ShellQuote;

const fs::path kBuilds = EDK2_SOURCE_BUILD_DIR;

// One build of the package: a release's version and a toolchain, and the folder it wrote.
struct SourceBuild {
  std::string version, toolchain;
  fs::path dir;
};

// The builds scripts/edk2-package lists as made.
std::vector<SourceBuild> SourceBuilds() {
  std::vector<SourceBuild> builds;
  std::ifstream list(kBuilds / "built");
  for (std::string version, toolchain; list >> version >> toolchain;) {
    builds.push_back({version, toolchain, kBuilds / version / toolchain});
  }
  return builds;
}

testsupport::CommandResult Diff(const fs::path& theirs, const fs::path& scenarios) {
  return testsupport::RunCommand(ShellQuote(PEIRUN_PATH) + " diff " + ShellQuote(MODULE_TE_PATH) +
                                 " " + ShellQuote(theirs.string()) + " --scenarios " +
                                 ShellQuote(scenarios.string()));
}

// The first address at or above address where both images can have their TE header (EDK2's
// links align sections on 32 bytes, ours on 16).
uint32_t PlaceableAt(uint32_t address, const image::TeImage& ours, const image::TeImage& theirs) {
  const auto fits = [address](const image::TeImage& te, uint32_t at) {
    return te.RvaZeroAddress(at) % te.PlacementAlignment() == 0;
  };
  uint32_t at = address;
  while (!fits(ours, at) || !fits(theirs, at)) at += 16;
  return at;
}

class Edk2Source : public testing::Test {
 protected:
  void SetUp() override {
    builds_ = SourceBuilds();
    if (builds_.empty()) {
      GTEST_SKIP() << "scripts/edk2-package built nothing in " << kBuilds
                   << " (no EDK2 release to build with: its message says why)";
    }
  }
  std::vector<SourceBuild> builds_;
};

TEST_F(Edk2Source, EachReleaseBuiltWithGcc5) {
  std::set<std::string> releases, withGcc5;
  for (const SourceBuild& b : builds_) {
    releases.insert(b.version);
    if (b.toolchain == "GCC5") withGcc5.insert(b.version);
  }
  EXPECT_EQ(withGcc5, releases);
}

// The package's headers, the generated ones with their STATIC_ASSERTs among them, compile with
// each release's MdePkg as EDK2 compiles C for IA32.
TEST_F(Edk2Source, HeadersCompileWithEachReleasesMdePkg) {
  const testsupport::TempFolder dir("edk2_source");
  const fs::path source = dir.Path() / "Headers.c";
  std::ofstream(source) << "#include <PiPei.h>\n"
                           "#include <Guid/MemoryInitSetupVariable.h>\n"
                           "#include <Library/MemoryInitPolicyLib.h>\n";
  std::set<std::string> releases;
  for (const SourceBuild& b : builds_) releases.insert(b.version);
  for (const std::string& version : releases) {
    SCOPED_TRACE(version);
    const fs::path mdePkg = fs::path(EDK2_FIRMWARE_DIR) / ("edk2-" + version) / "MdePkg/Include";
    const testsupport::CommandResult cc = testsupport::RunCommand(
        "gcc -m32 -fshort-wchar -malign-double -fsyntax-only -Wall -Werror -I " +
        ShellQuote(mdePkg.string()) + " -I " + ShellQuote((mdePkg / "Ia32").string()) + " -I " +
        ShellQuote((fs::path(EDK2_PACKAGE_DIR) / "Include").string()) + " " +
        ShellQuote(source.string()));
    EXPECT_EQ(cc.status, 0) << cc.out << cc.err;
  }
}

TEST_F(Edk2Source, DependenciesAreTheShippedOnes) {
  const std::pair<std::string, const char*> peims[] = {
      {"MemoryInitPolicyPei", MODULE_DEPEX_PATH}, {BRIDGE_NAME, BRIDGE_DEPEX_PATH}};
  for (const SourceBuild& b : builds_) {
    for (const auto& [name, ours] : peims) {
      SCOPED_TRACE(b.version + " " + b.toolchain + " " + name);
      EXPECT_EQ(image::ReadFile((b.dir / (name + ".depex")).string()), image::ReadFile(ours));
    }
  }
}

TEST_F(Edk2Source, ModuleBootsAsOursOnEveryScenario) {
  const testsupport::TempFolder suite("edk2_source_suite");
  const testsupport::CommandResult recorded = testsupport::RunCommand(
      "MODULE_TEST_SCENARIO_DIR=" + ShellQuote(suite.Path().string()) + " " +
      ShellQuote(MODULE_TESTS_PATH));
  ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;
  const image::TeImage ours = image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH));
  for (const SourceBuild& b : builds_) {
    SCOPED_TRACE(b.version + " " + b.toolchain);
    const fs::path theirs = b.dir / "MemoryInitPolicyPei.te";
    const image::TeImage theirTe = image::TeImage::Parse(image::ReadFile(theirs.string()));
    // A board that places the module where only ours can run moves it to where both can.
    const testsupport::TempFolder boards("edk2_source_boards");
    size_t count = 0;
    for (const fs::directory_entry& file : fs::directory_iterator(suite.Path())) {
      testsupport::Json scenario = testsupport::Json::parse(std::ifstream(file.path()));
      if (scenario.contains("load_address")) {
        scenario["load_address"] = PlaceableAt(scenario["load_address"], ours, theirTe);
      }
      std::ofstream(boards.Path() / file.path().filename()) << scenario.dump();
      ++count;
    }
    EXPECT_GT(count, 100u) << "the module's suite boots it on few boards";
    for (const fs::path& scenarios : {fs::path(SCENARIO_DIR), boards.Path()}) {
      const testsupport::CommandResult diff = Diff(theirs, scenarios);
      EXPECT_EQ(diff.status, 0) << scenarios << "\n" << diff.out << diff.err;
    }
  }
}

// The module's suite, its expected values from the record tables, on EDK2's image, but for the
// one case about our image's link address: EDK2's TE is linked at 0 and never runs unrelocated.
TEST_F(Edk2Source, ModulePassesItsOwnSuite) {
  for (const SourceBuild& b : builds_) {
    SCOPED_TRACE(b.version + " " + b.toolchain);
    const testsupport::CommandResult cases = testsupport::RunCommand(
        "MODULE_IMAGE=" + ShellQuote((b.dir / "MemoryInitPolicyPei.te").string()) + " " +
        ShellQuote(MODULE_TESTS_PATH) +
        " --gtest_filter='-Relocation.TwoLoadAddressesGiveTheSamePolicyAndEffects'");
    EXPECT_EQ(cases.status, 0) << cases.out << cases.err;
  }
}

TEST_F(Edk2Source, BridgePassesItsEntryAndCallCases) {
  for (const SourceBuild& b : builds_) {
    SCOPED_TRACE(b.version + " " + b.toolchain);
    const testsupport::CommandResult cases = testsupport::RunCommand(
        "BRIDGE_IMAGE=" + ShellQuote((b.dir / (std::string(BRIDGE_NAME) + ".te")).string()) + " " +
        ShellQuote(BRIDGE_TESTS_PATH) +
        " --gtest_filter='BridgeEntry.InstallsTheOlderVariablePpiOnTheEmulatedBoard:BridgeCalls.*'");
    EXPECT_EQ(cases.status, 0) << cases.out << cases.err;
    EXPECT_EQ(cases.out.find("[  PASSED  ] 0 tests"), std::string::npos) << cases.out;
  }
}

}  // namespace
