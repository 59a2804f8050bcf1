// The FDF lines docs/edk2.md gives a platform are the ones the suite's own firmware builds use:
// every patch of tests/edk2 adds, to each FDF it changes, the page's INF lines of the package
// as they are written there (in their order, and no other form of them), the same options for
// the test PEIMs' binary INFs, and the page's rule for binary PEIMs line for line. The
// firmware images built with those patches are then what shows the lines work.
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
constexpr const char* kRuleHeader = "[Rule.Common.PEIM.BINARY]";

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

struct PageLines {
  std::vector<std::string> infs;  // the package's INF lines
  std::vector<std::string> rule;  // the rule for binary PEIMs
};

PageLines FromThePage() {
  PageLines page;
  for (const auto& block : FencedBlocks(testsupport::ReadText(kSource / "docs/edk2.md"))) {
    const std::vector<std::string> lines = Dedented(block);
    if (!lines.empty() && lines.front() == kRuleHeader) page.rule = lines;
    for (const std::string& line : lines) {
      if (line.rfind("INF ", 0) == 0 && line.find(kPackagePath) != std::string::npos) {
        page.infs.push_back(line);
      }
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

TEST(FdfLines, ThePageGivesTheTwoInfLinesAndTheRule) {
  const PageLines page = FromThePage();
  ASSERT_EQ(page.infs.size(), 2u) << "the package's INF lines in docs/edk2.md";
  EXPECT_NE(page.infs[0].find("VariablePpiBridge.inf"), std::string::npos) << page.infs[0];
  EXPECT_NE(page.infs[1].find("MemoryInitPolicyPei.inf"), std::string::npos) << page.infs[1];
  for (const std::string& line : page.infs) {
    EXPECT_NE(OptionsOf(line).find(kBinaryOption), std::string::npos) << line;
  }
  EXPECT_FALSE(page.rule.empty()) << "no " << kRuleHeader << " block in docs/edk2.md";
}

TEST(FdfLines, EveryPatchAddsThePagesLinesToEachFdf) {
  const PageLines page = FromThePage();
  ASSERT_FALSE(page.infs.empty());
  const std::string options = OptionsOf(page.infs.front());
  const std::vector<fs::path> patches = Patches();
  ASSERT_FALSE(patches.empty());
  for (const fs::path& patch : patches) {
    size_t fdfs = 0;
    for (const auto& [file, added] : AddedLines(patch)) {
      if (fs::path(file).extension() != ".fdf") continue;
      ++fdfs;
      SCOPED_TRACE(patch.filename().string() + ": " + file);
      std::vector<std::string> package;
      for (const std::string& line : added) {
        if (line.find(kPackagePath) != std::string::npos) package.push_back(line);
        if (line.rfind("INF ", 0) == 0 && line.find(kBinaryOption) != std::string::npos) {
          EXPECT_EQ(OptionsOf(line), options) << line;
        }
      }
      EXPECT_EQ(package, page.infs);
      EXPECT_NE(RunAt(added, page.rule), std::string::npos) << "the page's rule is not added";
    }
    EXPECT_GT(fdfs, 0u) << patch << " changes no FDF";
  }
}

}  // namespace
