// The symbol layer against the ELF's own tables as binutils reads them (objdump, addr2line,
// nm run here), never against the emulator's output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "Command.h"
#include "TempFolder.h"
#include "emu/debug/Symbols.h"
#include "image/Error.h"

namespace {

// The path goes unquoted into the command lines below, so it must hold no spaces.
const std::string kElf = MODULE_ELF_PATH;

// The exit status is dropped, so a failed tool shows only as missing text, which the tests'
// minimum counts catch.
std::string Output(const std::string& command) { return testsupport::RunCommand(command).out; }

std::string Basename(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// (address, file name, line, starts a statement) of every row objdump decodes.
using Row = std::tuple<uint32_t, std::string, uint32_t, bool>;

// A multiset keeps repeats, so a row listed twice must turn up twice on both sides.
std::multiset<Row> ObjdumpRows() {
  std::multiset<Row> rows;
  std::istringstream text(Output("objdump --dwarf=decodedline " + kElf));
  for (std::string line; std::getline(text, line);) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    // The size check guards the indexing after it. Headings fail the other checks, as does a row
    // whose line column is "-", in step with the test leaving out end-of-sequence rows.
    if (fields.size() < 3 || fields[2].rfind("0x", 0) != 0 ||
        fields[1].find_first_not_of("0123456789") != std::string::npos)
      continue;
    rows.insert({static_cast<uint32_t>(std::stoul(fields[2], nullptr, 16)), fields[0],
                 static_cast<uint32_t>(std::stoul(fields[1])), fields.back() == "x"});
  }
  return rows;
}

TEST(Symbols, LineTableIsTheElfs) {
  const emu::Symbols symbols = emu::Symbols::Load(kElf);
  std::multiset<Row> ours;
  for (const emu::LineRow& row : symbols.Lines())
    if (!row.endSequence) ours.insert({row.address, Basename(row.file), row.line, row.statement});
  const std::multiset<Row> theirs = ObjdumpRows();
  // Two empty sets would compare equal, so a parse that found nothing has to fail here.
  ASSERT_GT(theirs.size(), 100u);
  EXPECT_EQ(ours, theirs);
  // Shortened names keep the module's own folders.
  EXPECT_TRUE(symbols.SourceLines().count("module/entry/PeimEntry.cpp"));
}

TEST(Symbols, AddressesResolveAsAddr2lineSays) {
  const emu::Symbols symbols = emu::Symbols::Load(kElf);
  // Every statement start of the table, asked of addr2line in one go.
  std::vector<uint32_t> addresses;
  // Only a repeat of the address just pushed is skipped; one that returns later is asked again,
  // harmlessly, as answers are matched by position.
  for (const emu::LineRow& row : symbols.Lines())
    if (row.statement && (addresses.empty() || addresses.back() != row.address))
      addresses.push_back(row.address);
  std::ostringstream command;
  command << "addr2line -e " << kElf << std::hex;
  // With no addresses addr2line would read them from standard input, so an empty list must end the
  // test before the command runs.
  ASSERT_GT(addresses.size(), 50u);
  for (uint32_t a : addresses) command << " 0x" << a;
  std::istringstream answers(Output(command.str()));
  for (uint32_t a : addresses) {
    std::string answer;
    std::getline(answers, answer);
    const size_t colon = answer.rfind(':');
    SCOPED_TRACE(answer);
    const emu::SourceLocation where = symbols.Find(a);
    EXPECT_EQ(Basename(where.file), Basename(answer.substr(0, colon)));
    // The number stops at the first space: in "a.cpp:42 (discriminator 3)" the colon is at 5 and
    // the space at 8, so 8 - 5 - 1 = 2 characters are kept.
    EXPECT_EQ(std::to_string(where.line),
              answer.substr(colon + 1, answer.find(' ', colon) - colon - 1));
    EXPECT_FALSE(where.function.empty());
  }
}

TEST(Symbols, FunctionRangesAreTheSymbolTables) {
  const emu::Symbols symbols = emu::Symbols::Load(kElf);
  std::istringstream text(Output("nm -S --defined-only " + kElf));
  int functions = 0;
  for (std::string line; std::getline(text, line);) {
    std::istringstream in(line);
    std::string address, size, type, name;
    // A symbol without a size has three columns, so reading the name fails and the line is
    // skipped.
    if (!(in >> address >> size >> type >> name) || (type != "t" && type != "T")) continue;
    SCOPED_TRACE(name);
    const emu::FunctionRange* f = symbols.Function(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->low, std::stoul(address, nullptr, 16));
    EXPECT_EQ(f->high - f->low, std::stoul(size, nullptr, 16));
    // Ranges are half-open: 0x20 bytes at 0x100 end at 0x120, and 0x11F must still give the same
    // object.
    EXPECT_EQ(symbols.FunctionAt(f->high - 1), f);
    ++functions;
  }
  EXPECT_GT(functions, 3);
  const emu::FunctionRange* entry = symbols.Function("PeimEntryPoint");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->low, symbols.Entry());
  EXPECT_EQ(symbols.Find(entry->low).function, "PeimEntryPoint");
  EXPECT_NE(symbols.Function("ReadSetupVariable"), nullptr);  // by its demangled name
  EXPECT_EQ(symbols.SymbolOffset(symbols.Entry() + 0x1000), 0x1000u);
}

TEST(Symbols, RefusesWhatIsNoModuleElf) {
  const std::string notElf =
      testsupport::TempPath("not.elf").string();
  // The temporary stream closes at the end of the statement, so the text is on disk before Load
  // runs.
  std::ofstream(notElf) << "not an ELF";
  for (const std::string& path : {std::string("/nonexistent.elf"), notElf}) {
    SCOPED_TRACE(path);
    try {
      emu::Symbols::Load(path);
      ADD_FAILURE() << "accepted";
    } catch (const image::FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
    }
  }
}

TEST(Symbols, ElfIsFoundBesideTheImage) {
  namespace fs = std::filesystem;
  const fs::path dir = testsupport::TempPath("find");
  fs::create_directories(dir);
  // An empty file is enough, and neither image path is created: the search goes by names, not
  // contents.
  std::ofstream(dir / "Module.elf") << "";
  const std::string volume = (dir / "flash.fv").string();
  EXPECT_EQ(emu::FindModuleElf((dir / "Module.te").string(), "", std::nullopt),
            (dir / "Module.elf").string());
  EXPECT_EQ(emu::FindModuleElf(volume, "Module", std::nullopt), (dir / "Module.elf").string());
  EXPECT_EQ(emu::FindModuleElf(volume, "Other", std::nullopt), std::nullopt);
  // A path given outright wins over the neighbouring ELF and comes back unchanged, though no such
  // file was made.
  EXPECT_EQ(emu::FindModuleElf(volume, "Module", "given.elf"), "given.elf");
}

}  // namespace
