// peirun --coverage and EMU_COVERAGE: the lcov tracefile of the module's sources, checked
// against binutils' reading of the ELF (objdump's disassembly and decoded line table), the
// boots' known paths, lcov's own summary, and genhtml's report in headless Chromium.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "Command.h"
#include "TempFolder.h"
#include "emu/coverage/Lcov.h"
#include "image/Error.h"
#include "image/Hex.h"

namespace {

using testsupport::CommandResult;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::TempPath;
namespace fs = std::filesystem;

const std::string kPeirun = PEIRUN_PATH;
const std::string kElf = MODULE_ELF_PATH;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using SourceLine = std::pair<std::string, uint32_t>;  // file name (no folder), line

// What a tracefile says, read here line by line.
struct Trace {
  std::map<SourceLine, uint64_t> lines;
  std::map<SourceLine, size_t> branches;  // BRDA records per line
  std::map<std::string, uint64_t> calls;  // FNDA per function
  std::set<std::string> sources;          // SF paths
};

Trace ReadTrace(const fs::path& path) {
  Trace t;
  std::istringstream text(Slurp(path));
  std::string file;
  for (std::string line; std::getline(text, line);) {
    std::string value = line.substr(line.find(':') + 1);
    std::vector<std::string> f;
    std::stringstream fields(value);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    if (line.rfind("SF:", 0) == 0) {
      t.sources.insert(value);
      file = fs::path(value).filename().string();
    } else if (line.rfind("DA:", 0) == 0) {
      t.lines[{file, std::stoul(f[0])}] += std::stoull(f[1]);
    } else if (line.rfind("BRDA:", 0) == 0) {
      t.branches[{file, std::stoul(f[0])}]++;
    } else if (line.rfind("FNDA:", 0) == 0) {
      t.calls[f[1]] += std::stoull(f[0]);
    }
  }
  return t;
}

struct BinutilsInstruction {
  uint32_t address;
  SourceLine line;
  bool conditional;
};

// The source line of every instruction of the ELF's code and whether it is a conditional
// jump, as binutils sees it: objdump's disassembly, each instruction on the line of the last
// row of objdump's decoded line table at or below its address (none past a sequence's end).
std::vector<BinutilsInstruction> BinutilsInstructions() {
  struct Row {
    uint32_t address;
    std::string file;
    int line;  // -1: end of sequence
  };
  std::vector<Row> rows;
  std::istringstream table(RunCommand("objdump --dwarf=decodedline " + ShellQuote(kElf)).out);
  for (std::string line; std::getline(table, line);) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string x; in >> x;) f.push_back(x);
    if (f.size() < 3 || f[2].rfind("0x", 0) != 0) continue;
    if (f[1] != "-" && f[1].find_first_not_of("0123456789") != std::string::npos) continue;
    rows.push_back({static_cast<uint32_t>(std::stoul(f[2], nullptr, 16)), f[0],
                    f[1] == "-" ? -1 : std::stoi(f[1])});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.address < b.address; });

  std::vector<BinutilsInstruction> instructions;
  std::istringstream code(
      RunCommand("objdump -d --no-show-raw-insn -j .text " + ShellQuote(kElf)).out);
  for (std::string line; std::getline(code, line);) {
    size_t colon = line.find(":\t");
    if (colon == std::string::npos || line.find_first_not_of(" 0123456789abcdef") != colon)
      continue;
    const auto address = static_cast<uint32_t>(std::stoul(line.substr(0, colon), nullptr, 16));
    std::string mnemonic;
    std::istringstream(line.substr(colon + 2)) >> mnemonic;
    if (mnemonic.empty() || mnemonic == "(bad)") continue;
    const bool conditional =
        (mnemonic[0] == 'j' && mnemonic.rfind("jmp", 0) != 0) || mnemonic.rfind("loop", 0) == 0;
    auto after = std::upper_bound(rows.begin(), rows.end(), address,
                                  [](uint32_t a, const Row& r) { return a < r.address; });
    if (after == rows.begin() || (after - 1)->line <= 0) continue;
    instructions.push_back(
        {address, {(after - 1)->file, static_cast<uint32_t>((after - 1)->line)}, conditional});
  }
  return instructions;
}

// The lines the instructions were inlined at, as addr2line -i gives them: after an address's
// own line, the line of each call it was inlined through.
std::set<SourceLine> BinutilsCallLines(const std::vector<BinutilsInstruction>& instructions) {
  std::string addresses;
  for (const BinutilsInstruction& insn : instructions) addresses += image::Hex(insn.address) + "\n";
  const fs::path list = TempPath("addresses.txt");
  std::ofstream(list) << addresses;
  const CommandResult run =
      RunCommand("addr2line -i -a -e " + ShellQuote(kElf) + " < " + ShellQuote(list.string()));
  fs::remove(list);
  std::set<SourceLine> calls;
  std::istringstream text(run.out);
  bool own = false;  // the next line is the address's own
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("0x", 0) == 0) {
      own = true;
      continue;
    }
    const size_t colon = line.rfind(':');
    const std::string number = line.substr(colon + 1, line.find(' ', colon) - colon - 1);
    if (!own && colon != std::string::npos &&
        number.find_first_not_of("0123456789") == std::string::npos && !number.empty() &&
        number != "0")
      calls.insert({fs::path(line.substr(0, colon)).filename().string(),
                    static_cast<uint32_t>(std::stoul(number))});
    own = false;
  }
  return calls;
}

CommandResult Peirun(const std::string& args, const std::string& environment = "") {
  return RunCommand(environment + " " + kPeirun + " " + args);
}

// Every line with code: each instruction's own, and each line a copy of inlined code was
// inlined at (the call of a function the compiler inlined holds that copy's code).
TEST(Coverage, EveryLineWithCodeAndEveryConditionalJumpOfTheElf) {
  const fs::path trace = TempPath("lines.info");
  fs::remove(trace);
  const CommandResult run = Peirun(std::string(MODULE_TE_PATH) + " --coverage " + trace.string());
  ASSERT_EQ(run.status, 0) << run.err;
  const Trace t = ReadTrace(trace);
  fs::remove(trace);

  std::set<SourceLine> lines;
  std::map<SourceLine, size_t> branches;
  const std::vector<BinutilsInstruction> instructions = BinutilsInstructions();
  for (const BinutilsInstruction& insn : instructions) {
    lines.insert(insn.line);
    if (insn.conditional) branches[insn.line] += 2;  // taken, not taken
  }
  const std::set<SourceLine> calls = BinutilsCallLines(instructions);
  EXPECT_TRUE(calls.count({"BoardMode.cpp", 62}));  // UINT8 StrapId = ReadStrapId();
  lines.insert(calls.begin(), calls.end());
  ASSERT_FALSE(lines.empty());
  std::set<SourceLine> traced;
  for (const auto& [where, count] : t.lines) traced.insert(where);
  EXPECT_EQ(traced, lines);
  EXPECT_EQ(t.branches, branches);
  for (const std::string& source : t.sources) {
    EXPECT_TRUE(fs::path(source).is_absolute()) << source;
    EXPECT_NE(source.find("/module/"), std::string::npos) << source;
    EXPECT_TRUE(fs::exists(source)) << source;
  }
}

// Counts by what the boards make the module do: PeimEntryPoint runs once per boot; strap id
// 0 (the default board) decides the board mode without reading "Setup" again, strap id 3
// with read-window byte 0x45 not 4 (the every-path board) reads it.
TEST(Coverage, BootsAddUpOverContainersProcessesAndTheEnvironment) {
  const fs::path trace = TempPath("boots.info");
  fs::remove(trace);
  const std::string file = " --coverage " + trace.string();
  const std::string everyPath = std::string(" --scenario ") + SCENARIO_DIR + "/every-path.json";
  ASSERT_EQ(Peirun(std::string(MODULE_TE_PATH) + file).status, 0);
  Trace t = ReadTrace(trace);
  EXPECT_EQ(t.calls["PeimEntryPoint"], 1u);
  EXPECT_EQ(t.calls["BoardModeFromSetup"], 0u);

  ASSERT_EQ(Peirun(std::string(MODULE_FV_PATH) + everyPath + file).status, 0);  // relocated
  ASSERT_EQ(Peirun(std::string(MODULE_FFS_PATH) + " --base 0xFFFDFFE8" + file).status, 0);
  t = ReadTrace(trace);
  EXPECT_EQ(t.calls["PeimEntryPoint"], 3u);
  EXPECT_EQ(t.calls["BoardModeFromSetup"], 1u);

  // Through the environment, four processes at once; the probe image is not the module's.
  const std::string environment = "EMU_COVERAGE=" + trace.string() + " EMU_COVERAGE_ELF=" + kElf;
  const CommandResult parallel =
      RunCommand("for i in 1 2 3 4; do " + environment + " " + kPeirun + " " + MODULE_TE_PATH +
                 " >/dev/null & done; " + environment + " " + kPeirun + " " + EMU_PROBE_TE +
                 " >/dev/null; wait");
  EXPECT_EQ(parallel.err, "");
  t = ReadTrace(trace);
  EXPECT_EQ(t.calls["PeimEntryPoint"], 7u);
  EXPECT_EQ(t.calls["BoardModeFromSetup"], 1u);
  EXPECT_FALSE(fs::exists(trace.string() + ".lock")) << "the lock file is removed after a run";

  // lcov reads the merged file.
  const CommandResult summary =
      RunCommand("lcov --summary " + trace.string() + " --rc lcov_branch_coverage=1");
  if (summary.status != 127) {
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE((summary.out + summary.err).find("of " + std::to_string(t.lines.size()) + " lines"),
              std::string::npos)
        << summary.out << summary.err;
  }
  fs::remove(trace);
}

// GCC computes `return BOARD_MODE_0`'s value (xor %eax,%eax) before the test of the override
// byte above it, and the line table gives that instruction the return's statement row: the
// line counts only on a board whose read-window byte 0x45 is 4, the value that selects board
// mode 0. Both boards have strap id 3 (both straps high), so the byte is read.
TEST(Coverage, AStatementHoistedAboveItsTestCountsOnlyWhenTheTestTakesIt) {
  const std::string everyPath = Slurp(fs::path(SCENARIO_DIR) / "every-path.json");
  const std::string window = R"("board_window": [{"offset": 69, "value": 0}])";
  ASSERT_NE(everyPath.find(window), std::string::npos);
  struct Board {
    uint8_t overrideByte;
    uint64_t returnRuns;
  };
  for (const Board board : {Board{0, 0}, Board{4, 1}}) {
    SCOPED_TRACE(board.overrideByte);
    std::string scenario = everyPath;
    scenario.replace(
        scenario.find(window), window.size(),
        R"("board_window": [{"offset": 69, "value": )" + std::to_string(board.overrideByte) + "}]");
    const fs::path scenarioFile = TempPath("override.json"), trace = TempPath("override.info");
    std::ofstream(scenarioFile) << scenario;
    fs::remove(trace);
    ASSERT_EQ(Peirun(std::string(MODULE_TE_PATH) + " --scenario " + scenarioFile.string() +
                     " --coverage " + trace.string())
                  .status,
              0);
    const Trace t = ReadTrace(trace);
    std::string source;
    for (const std::string& path : t.sources)
      if (fs::path(path).filename() == "BoardMode.cpp") source = Slurp(path);
    const size_t at = source.find("return BOARD_MODE_0;");
    ASSERT_NE(at, std::string::npos);
    const auto line =
        static_cast<uint32_t>(std::count(source.begin(), source.begin() + at, '\n') + 1);
    EXPECT_EQ(t.lines.at({"BoardMode.cpp", line - 1}), 1u);  // the test of the override byte
    EXPECT_EQ(t.lines.at({"BoardMode.cpp", line}), board.returnRuns);
    EXPECT_EQ(t.lines.at({"BoardMode.cpp", line + 2}), 1 - board.returnRuns);  // Setup's mode
    fs::remove(scenarioFile);
    fs::remove(trace);
  }
}

// The coverage probe's counts, worked out from its source: Bump's one line runs in each of
// its copies, once before the loop, three times in it and twice in each of BumpTwice's two
// runs, 8 times in all; each call of an inlined Bump holds nothing but the copy's code and
// counts the copy's runs; the calls of BumpTwice count once each.
TEST(Coverage, AnInlinedCallCountsItsCopysRunsAndAHeaderLineTheSumOfItsCopies) {
  const fs::path trace = TempPath("probe-inlined.info");
  fs::remove(trace);
  const CommandResult run = Peirun(std::string(COVERAGE_PROBE_TE) + " --elf " + COVERAGE_PROBE_ELF +
                                   " --coverage " + trace.string());
  ASSERT_EQ(run.status, 0) << run.err;
  const Trace t = ReadTrace(trace);
  fs::remove(trace);
  std::map<std::string, std::string> sources;  // file name -> text
  for (const std::string& path : t.sources) sources[fs::path(path).filename()] = Slurp(path);
  // The line of `marker` in `file`.
  auto lineOf = [&sources](const std::string& file, const std::string& marker) -> SourceLine {
    const std::string& text = sources[file];
    const size_t at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << file << ": " << marker;
    return {file, static_cast<uint32_t>(std::count(text.begin(), text.begin() + at, '\n') + 1)};
  };
  const std::pair<SourceLine, uint64_t> expected[] = {
      {lineOf("CoverageProbe.h", "// bump"), 8},
      {lineOf("CoverageProbe.cpp", "// once"), 1},
      {lineOf("CoverageProbe.cpp", "// in the loop"), 3},
      {lineOf("CoverageProbe.cpp", "// first of two"), 2},
      {lineOf("CoverageProbe.cpp", "// second of two"), 2},
      {lineOf("CoverageProbe.cpp", "// first call"), 1},
      {lineOf("CoverageProbe.cpp", "// second call"), 1},
  };
  for (const auto& [line, count] : expected) {
    SCOPED_TRACE(line.first + ":" + std::to_string(line.second));
    ASSERT_TRUE(t.lines.count(line));
    EXPECT_EQ(t.lines.at(line), count);
  }
  EXPECT_EQ(t.calls.at("BumpTwice"), 2u);
}

// The lock file beside the tracefile is never followed through a symbolic link (root would
// make the file it points to) and must be a regular file.
TEST(Coverage, RefusesAnImageOfAnotherElfAFileThatIsNoTracefileAndALockThatIsNoFile) {
  const fs::path notLcov = TempPath("not-lcov.info");
  std::ofstream(notLcov) << "hello\n";
  const fs::path linked = TempPath("linked.info"), target = TempPath("made-by-the-link");
  fs::create_symlink(target, linked.string() + ".lock");
  const fs::path fifo = TempPath("fifo.info");
  ASSERT_EQ(::mkfifo((fifo.string() + ".lock").c_str(), 0600), 0);
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {std::string(EMU_PROBE_TE) + " --elf " + kElf + " --coverage " +
           TempPath("probe.info").string(),
       "not built from"},
      {std::string(MODULE_TE_PATH) + " --coverage " + notLcov.string(),
       "line 1 is not lcov tracefile syntax"},
      {std::string(MODULE_TE_PATH) + " --coverage /nonexistent-folder/x.info",
       "cannot open the tracefile"},
      {std::string(MODULE_TE_PATH) + " --coverage " + linked.string(),
       linked.string() + ".lock is a symbolic link, never followed"},
      {std::string(MODULE_TE_PATH) + " --coverage " + fifo.string(),
       fifo.string() + ".lock is not a regular file"},
  };
  for (const Case& c : cases) {
    const CommandResult run = Peirun(c.args);
    EXPECT_EQ(run.status, 2) << c.args;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_EQ(Slurp(notLcov), "hello\n");
  EXPECT_FALSE(fs::exists(TempPath("probe.info")));
  EXPECT_FALSE(fs::exists(target)) << "the link's target was made";
  EXPECT_FALSE(fs::exists(linked));
  EXPECT_TRUE(fs::is_symlink(linked.string() + ".lock"));
  EXPECT_TRUE(fs::is_fifo(fifo.string() + ".lock"));
  fs::remove(notLcov);
}

TEST(Coverage, HtmlReportShowsTheModulesFilesInHeadlessChromium) {
  if (RunCommand("command -v genhtml && command -v chromium").status != 0)
    GTEST_SKIP()
        << "genhtml (lcov) or chromium is not installed (scripts/ensure-packages installs them)";
  const fs::path folder = TempPath("html");
  const fs::path trace = folder / "module.info";
  fs::create_directories(folder);
  ASSERT_EQ(Peirun(std::string(MODULE_TE_PATH) + " --coverage " + trace.string()).status, 0);
  const Trace t = ReadTrace(trace);
  // Folders named from the repository's top ("module/board"), as scripts/coverage does.
  const std::string source = *t.sources.begin();
  const std::string top = source.substr(0, source.find("/module/"));
  const CommandResult html =
      RunCommand("genhtml --branch-coverage --quiet --prefix " + ShellQuote(top) + " -o " +
                 (folder / "html").string() + " " + trace.string());
  ASSERT_EQ(html.status, 0) << html.err;

  auto dom = [&folder](const fs::path& page) {
    std::string flags =
        "--headless --disable-gpu --no-first-run --disable-background-networking "
        "--disable-component-update "
        "--disable-sync --user-data-dir=" +
        (folder / "profile").string() + (::geteuid() == 0 ? " --no-sandbox" : "");
    return RunCommand("timeout 60 chromium " + flags + " --dump-dom " +
                      ShellQuote("file://" + page.string()));
  };
  const CommandResult index = dom(folder / "html" / "index.html");
  ASSERT_EQ(index.status, 0) << index.err;
  // The top page: the module's folders, and the line total of the tracefile.
  for (const char* directory : {"module/board", "module/entry", "module/policy", "module/smx"})
    EXPECT_NE(index.out.find(directory), std::string::npos) << directory;
  EXPECT_NE(index.out.find(">" + std::to_string(t.lines.size()) + "<"), std::string::npos)
      << index.out;
  // A folder's page: its files, each with its line and branch figures.
  std::string board;
  for (const auto& entry : fs::recursive_directory_iterator(folder / "html"))
    if (entry.path().filename() == "index.html" && entry.path().parent_path().filename() == "board")
      board = entry.path().string();
  ASSERT_FALSE(board.empty());
  const CommandResult files = dom(board);
  ASSERT_EQ(files.status, 0) << files.err;
  for (const char* source : {"BoardMode.cpp", "Gpio.cpp"})
    EXPECT_NE(files.out.find(source), std::string::npos);
  EXPECT_NE(files.out.find("%"), std::string::npos);
  EXPECT_NE(files.out.find("Branches"), std::string::npos);
  fs::remove_all(folder);
}

}  // namespace

namespace {

using emu::lcov::Tracefile;

TEST(Lcov, ReadsMergesAndWritesTracefiles) {
  // One record as lcov writes it: a checksum on a DA line, CRLF, blank lines.
  const Tracefile a = emu::lcov::Parse(
      "TN:\nSF:/src/"
      "a.cpp\nFN:3,F\nFNDA:2,F\nFNF:1\nFNH:1\nBRDA:4,0,0,1\r\nBRDA:4,0,1,-\n\nDA:3,2,abc\nDA:4,0\n"
      "LF:2\nLH:1\nend_of_record\n");
  const Tracefile b = emu::lcov::Parse(
      "SF:/src/a.cpp\nFNDA:1,F\nBRDA:4,0,0,-\nBRDA:4,0,1,3\nDA:4,5\nend_of_record\n"
      "SF:/src/b.cpp\nBRDA:1,0,0,-\nBRDA:1,0,1,-\nDA:1,0\nend_of_record\n");
  Tracefile merged = a;
  emu::lcov::Merge(merged, b);
  // Counts add up; a branch whose code never ran ('-') stays '-' only while it never does.
  EXPECT_EQ(emu::lcov::Format(merged),
            "TN:\nSF:/src/"
            "a.cpp\nFN:3,F\nFNDA:3,F\nFNF:1\nFNH:1\nBRDA:4,0,0,1\nBRDA:4,0,1,3\nBRF:2\nBRH:2\n"
            "DA:3,2\nDA:4,5\nLF:2\nLH:2\nend_of_record\n"
            "TN:\nSF:/src/"
            "b.cpp\nFNF:0\nFNH:0\nBRDA:1,0,0,-\nBRDA:1,0,1,-\nBRF:2\nBRH:0\nDA:1,0\nLF:1\nLH:0\n"
            "end_of_record\n");
  EXPECT_EQ(emu::lcov::Parse(emu::lcov::Format(merged)).size(), 2u);
}

TEST(Lcov, NamesTheLineThatIsNotTracefileSyntax) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"DA:1,2\n", "line 1 is not"},                       // outside a record
      {"SF:a\nDA:1\nend_of_record\n", "line 2 is not"},    // no count
      {"SF:a\nDA:x,1\nend_of_record\n", "line 2 is not"},  // no line number
      {"SF:a\nBRDA:1,0,0,q\nend_of_record\n", "line 2 is not"},
      {"SF:a\nBRDA:1,0,0\nend_of_record\n", "line 2 is not"},
      {"SF:a\nFN:2\nend_of_record\n", "line 2 is not"},
      {"SF:a\nSF:b\n", "line 2 is not"},  // a record inside a record
      {"SF:a\nFOO:1\nend_of_record\n", "line 2 is not"},
      {"end_of_record\n", "line 1 is not"},
      {"SF:a\nDA:1,1\n", "no end_of_record"},
      {"hello\n", "line 1 is not"},
  };
  for (const Case& c : cases) {
    try {
      emu::lcov::Parse(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const image::FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.text << ": " << e.what();
    }
  }
}

}  // namespace
