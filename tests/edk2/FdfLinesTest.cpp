// The FDF and DSC lines docs/edk2.md gives a platform are the ones the suite's own firmware
// builds use: every patch of tests/edk2 adds, to each FDF it changes, the page's INF lines of
// the package as they are written there, the binary ones and the source ones (the patch
// switches between the two forms), and no other form of them; the same options for the test
// PEIMs' binary INFs; the page's rules for binary PEIMs and for the source ones (a TE section,
// as the binary rule makes) line for line; and to each DSC it changes, the page's component lines of the source INFs. The firmware images built with those
// patches, in both forms, are then what shows the lines work.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "UefiExtractReport.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = SOURCE_DIR;
constexpr const char* kPackagePath = "MemoryInitPolicyPkg/";
constexpr const char* kBinaryOption = "RuleOverride=BINARY";
constexpr const char* kSourcePath = "MemoryInitPolicyPkg/Source/";
constexpr const char* kRuleHeader = "[Rule.Common.PEIM.BINARY]";
constexpr const char* kSourceOption = "RuleOverride=TE";
constexpr const char* kSourceRuleHeader = "[Rule.Common.PEIM.TE]";
constexpr const char* kComponentsHeader = "[Components.IA32]";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The lines of each fenced block of a Markdown page, without their indentation.
std::vector<std::vector<std::string>> FencedBlocks(const std::string& page) {
  std::vector<std::vector<std::string>> blocks;
  bool inside = false;
  for (const std::string& line : Lines(page)) {
    const std::string trimmed = testsupport::Trim(line);
    if (trimmed.rfind("```", 0) == 0) {
      inside = !inside;
      if (inside) blocks.emplace_back();
    } else if (inside) {
      blocks.back().push_back(line);
    }
  }
  return blocks;
}

// The block's lines with the indentation its first line has taken off each.
std::vector<std::string> Dedented(const std::vector<std::string>& block) {
  const size_t indent = block.empty() ? 0 : block.front().find_first_not_of(' ');
  std::vector<std::string> lines;
  for (const std::string& line : block) lines.push_back(line.substr(std::min(indent, line.size())));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool Has(const std::string& line, const char* part) { return line.find(part) != std::string::npos; }

struct PageLines {
  std::vector<std::string> infs;        // the package's binary INF lines
  std::vector<std::string> sourceInfs;  // its source INFs' FDF lines
  std::vector<std::string> components;  // the source INFs' DSC lines, trimmed
  std::vector<std::string> rule;        // the rule for binary PEIMs
  std::vector<std::string> sourceRule;  // the rule the source INFs' lines name
};

PageLines FromThePage() {
  PageLines page;
  for (const auto& block : FencedBlocks(testsupport::ReadText(kSource / "docs/edk2.md"))) {
    const std::vector<std::string> lines = Dedented(block);
    if (lines.empty()) continue;
    if (lines.front() == kRuleHeader) page.rule = lines;
    if (lines.front() == kSourceRuleHeader) page.sourceRule = lines;
    for (const std::string& line : lines) {
      if (lines.front() == kComponentsHeader && Has(line, kSourcePath)) {
        page.components.push_back(testsupport::Trim(line));
      }
      if (line.rfind("INF ", 0) != 0 || !Has(line, kPackagePath)) continue;
      (Has(line, kSourcePath) ? page.sourceInfs : page.infs).push_back(line);
    }
  }
  return page;
}

// The lines a patch adds to each file, by file.
std::vector<std::pair<std::string, std::vector<std::string>>> AddedLines(const fs::path& patch) {
  std::vector<std::pair<std::string, std::vector<std::string>>> files;
  for (const std::string& line : Lines(testsupport::ReadText(patch))) {
    if (line.rfind("+++ b/", 0) == 0) {
      files.emplace_back(line.substr(6, line.find_first_of(" \t", 6) - 6), std::vector<std::string>{});
    } else if (!files.empty() && line.rfind("+", 0) == 0) {
      files.back().second.push_back(line.substr(1));
    }
  }
  return files;
}

// Where `part` starts as a run of lines in `lines`, or npos.
size_t RunAt(const std::vector<std::string>& lines, const std::vector<std::string>& part) {
  const auto at = std::search(lines.begin(), lines.end(), part.begin(), part.end());
  return at == lines.end() ? std::string::npos : static_cast<size_t>(at - lines.begin());
}

// The options of an INF line: what lies between "INF" and the INF's path.
std::string OptionsOf(const std::string& line) {
  std::istringstream words(line.substr(3));
  std::string options;
  for (std::string word; words >> word && word.find('/') == std::string::npos;) {
    options += word + " ";
  }
  return options;
}

std::vector<fs::path> Patches() {
  std::vector<fs::path> patches;
  for (const auto& entry : fs::directory_iterator(kSource / "tests/edk2")) {
    if (entry.path().extension() == ".patch") patches.push_back(entry.path());
  }
  std::sort(patches.begin(), patches.end());
  return patches;
}

TEST(FdfLines, ThePageGivesBothFormsOfTheTwoPeimsAndTheRule) {
  const PageLines page = FromThePage();
  for (const auto* lines : {&page.infs, &page.sourceInfs, &page.components}) {
    ASSERT_EQ(lines->size(), 2u) << "the bridge's and the module's lines, in docs/edk2.md";
    EXPECT_TRUE(Has((*lines)[0], "VariablePpiBridge.inf")) << (*lines)[0];
    EXPECT_TRUE(Has((*lines)[1], "MemoryInitPolicyPei.inf")) << (*lines)[1];
  }
  for (const std::string& line : page.infs) EXPECT_TRUE(Has(OptionsOf(line), kBinaryOption)) << line;
  for (const std::string& line : page.sourceInfs) {
    EXPECT_EQ(OptionsOf(line), std::string(kSourceOption) + " ") << line;
  }
  EXPECT_FALSE(page.rule.empty()) << "no " << kRuleHeader << " block in docs/edk2.md";
  EXPECT_FALSE(page.sourceRule.empty()) << "no " << kSourceRuleHeader << " block in docs/edk2.md";
}

TEST(FdfLines, EveryPatchAddsThePagesLinesToEachFdfAndDsc) {
  const PageLines page = FromThePage();
  ASSERT_FALSE(page.infs.empty());
  const std::string options = OptionsOf(page.infs.front());
  const std::vector<fs::path> patches = Patches();
  ASSERT_FALSE(patches.empty());
  std::vector<std::string> bothForms = page.infs;
  bothForms.insert(bothForms.end(), page.sourceInfs.begin(), page.sourceInfs.end());
  std::sort(bothForms.begin(), bothForms.end());
  for (const fs::path& patch : patches) {
    size_t fdfs = 0;
    for (const auto& [file, added] : AddedLines(patch)) {
      SCOPED_TRACE(patch.filename().string() + ": " + file);
      if (fs::path(file).extension() == ".dsc") {
        std::vector<std::string> components;
        for (const std::string& line : added) {
          if (Has(line, kSourcePath)) components.push_back(testsupport::Trim(line));
        }
        EXPECT_EQ(components, page.components);
        continue;
      }
      if (fs::path(file).extension() != ".fdf") continue;
      ++fdfs;
      std::vector<std::string> package;
      for (const std::string& line : added) {
        if (Has(line, kPackagePath)) package.push_back(line);
        if (line.rfind("INF ", 0) == 0 && Has(line, kBinaryOption)) {
          EXPECT_EQ(OptionsOf(line), options) << line;
        }
      }
      std::sort(package.begin(), package.end());
      EXPECT_EQ(package, bothForms);
      EXPECT_NE(RunAt(added, page.rule), std::string::npos) << "the page's binary rule is not added";
      EXPECT_NE(RunAt(added, page.sourceRule), std::string::npos)
          << "the page's source rule is not added";
    }
    EXPECT_GT(fdfs, 0u) << patch << " changes no FDF";
  }
}

}  // namespace
