// fwpack te, rebase, ffs, fv and insert: each writes what the library builds and prints a
// summary; on bad input each exits 2 naming the fault, writes no output and leaves its inputs
// alone.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "Command.h"
#include "FirmwareFixture.h"
#include "image/Ffs.h"
#include "image/Insert.h"
#include "image/Volume.h"

namespace {

using namespace image_test;
namespace fs = std::filesystem;

// Runs the fwpack program as a separate process and compares its exit status, printed text and
// output files with what the image library returns when called directly. The fixtures stack:
// FwpackTe gives a directory and quoting, FwpackPackaging adds a TE and an FFS file, FwpackInsert
// a firmware image. A command goes through Fwpack, which leaves stderr in a file that Text reads
// back, so messages must be checked before the next run overwrites it. The refusal tables go
// through ExpectRefused, which fills in paths and checks that the inputs did not change.
struct Result {
  int status;
  std::string out;
};

// Runs fwpack with args (already shell-quoted), capturing stdout; stderr to a file.
Result Fwpack(const std::string& args, const fs::path& err) {
  // The program's path is quoted here, but args is passed on as written, so callers quote their
  // own paths.
  const testsupport::CommandResult r =
      testsupport::RunCommand(testsupport::ShellQuote(FWPACK_PATH) + " " + args);
  // The file is replaced on each run and lies among the test's own files, so err must not name an
  // input or output of the command.
  image::WriteFile(err.string(), {r.err.begin(), r.err.end()});
  return {r.status, r.out};
}

std::string Text(const fs::path& path) {
  const std::vector<uint8_t> bytes = image::ReadFile(path.string());
  return std::string(bytes.begin(), bytes.end());
}

class FwpackTe : public TempDirTest {
 protected:
  // Single quotes keep spaces and dollar signs from the shell, but the path must hold no single
  // quote itself, which would end the quoting early.
  std::string Q(const fs::path& p) const { return "'" + p.string() + "'"; }
};

TEST_F(FwpackTe, ConvertsAndPrintsASummary) {
  const fs::path out = dir_ / "fixture.te";
  const Result r = Fwpack(std::string("te '") + TE_FIXTURE_ELF + "' -o " + Q(out), dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  EXPECT_EQ(image::ReadFile(out.string()), image::ElfToTe(FixtureElf()));
  for (const char* expected : {".text    rva 0x000000B0", "relocations", "entry rva", "te size"}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  }
}

TEST_F(FwpackTe, BadInputExitsTwoNamingTheFault) {
  const fs::path in = dir_ / "bad.elf";
  const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'e', 'l', 'f'};
  image::WriteFile(in.string(), garbage);
  const fs::path out = dir_ / "out.te";
  const Result r = Fwpack("te " + Q(in) + " -o " + Q(out), dir_ / "err");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(Text(dir_ / "err").find("fwpack te: " + in.string() + ": not an ELF file"),
            std::string::npos)
      << Text(dir_ / "err");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(image::ReadFile(in.string()), garbage);
}

TEST_F(FwpackTe, WritableSectionExitsTwo) {
  std::vector<uint8_t> elf = FixtureElf();
  const uint32_t rdata = ElfSectionIndex(elf, ".rdata");
  // Sets the writable bit on top of the flags .rdata already has; the rest of the ELF stays as it
  // was, so the refusal can come from this bit alone.
  Store32(elf, SectionHeaderOffset(elf, rdata) + offsetof(Elf32SectionHeader, Flags),
          ElfSection(elf, rdata).Flags | image::elf::kShfWrite);
  const fs::path in = dir_ / "writable.elf";
  image::WriteFile(in.string(), elf);
  const Result r = Fwpack("te " + Q(in) + " -o " + Q(dir_ / "out.te"), dir_ / "err");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(Text(dir_ / "err").find("writable section .rdata"), std::string::npos);
  EXPECT_EQ(image::ReadFile(in.string()), elf);
}

TEST_F(FwpackTe, MissingInputAndSameOutputExitTwo) {
  EXPECT_EQ(
      Fwpack("te " + Q(dir_ / "missing.elf") + " -o " + Q(dir_ / "out.te"), dir_ / "err").status,
      2);
  EXPECT_NE(Text(dir_ / "err").find("missing.elf"), std::string::npos);

  const fs::path in = dir_ / "in.elf";
  const std::vector<uint8_t> elf = FixtureElf();
  image::WriteFile(in.string(), elf);
  // Input and output are one path, so a tool that wrote before checking would destroy its input;
  // the next line compares the bytes.
  EXPECT_EQ(Fwpack("te " + Q(in) + " -o " + Q(in), dir_ / "err").status, 2);
  EXPECT_EQ(image::ReadFile(in.string()), elf);
}

TEST_F(FwpackTe, UsageErrorsExitTwo) {
  // No subcommand, no operands, no -o and an unknown subcommand each give 2; asking for help is a
  // success and gives 0.
  EXPECT_EQ(Fwpack("", dir_ / "err").status, 2);
  EXPECT_EQ(Fwpack("te", dir_ / "err").status, 2);
  EXPECT_EQ(Fwpack("te " + Q(dir_ / "x.elf"), dir_ / "err").status, 2);
  EXPECT_EQ(Fwpack("frobnicate", dir_ / "err").status, 2);
  EXPECT_EQ(Fwpack("--help", dir_ / "err").status, 0);
}

class FwpackPackaging : public FwpackTe {
 protected:
  void SetUp() override {
    // Must run first: it sets dir_, from which the paths below are built.
    FwpackTe::SetUp();
    te_ = dir_ / "fixture.te";
    ffs_ = dir_ / "fixture.ffs";
    image::WriteFile(te_.string(), FixtureTe().Bytes());
    // Empty braces take the default options; a later test relies on the file name this gives,
    // AC0F2E15 and so on, when it expects a second file of that name to be refused.
    image::WriteFile(ffs_.string(), image::BuildPeimFile(FixtureTe(), {}));
  }
  fs::path te_, ffs_;
};

TEST_F(FwpackPackaging, RebaseFfsAndFvWriteWhatTheLibraryBuilds) {
  const image::TeImage te = FixtureTe();
  const fs::path rebased = dir_ / "rebased.te", file = dir_ / "named.ffs",
                 volume = dir_ / "module.fv";

  // The address is where the TE header lands, not RVA 0, as the summary line checked below shows;
  // 0x100000 is a multiple of 16, which the module's sections need.
  Result r = Fwpack("rebase " + Q(te_) + " --address 0x100000 -o " + Q(rebased), dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  EXPECT_EQ(image::ReadFile(rebased.string()), te.Rebased(0x100000).Bytes());
  EXPECT_NE(r.out.find("te header 0x00100000"), std::string::npos) << r.out;
  // Linked for TE_FIXTURE_XIP_ADDRESS; 64 KiB lower is a delta of -0x10000.
  r = Fwpack("rebase " + Q(te_) + " --address " +
                 std::to_string(TE_FIXTURE_XIP_ADDRESS - 0x10000u) + " -o " + Q(rebased),
             dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  EXPECT_NE(r.out.find("adjusted by -0x10000\n"), std::string::npos) << r.out;

  r = Fwpack(
      "ffs " + Q(te_) + " -o " + Q(file) + " --name Named --version 3.1 --build 12 --depex true",
      dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  EXPECT_EQ(image::ReadFile(file.string()),
            image::BuildPeimFile(te, {"Named", "3.1", 12, image::Depex::kTrue}));
  for (const char* expected :
       {"file AC0F2E15-0D7E-4054-AF60-06B574AA1245 type 0x06", "section 0x1B PEI dependency",
        "section 0x12 TE", "section 0x15 user interface", "section 0x14 version"}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  }

  r = Fwpack(
      "ffs " + Q(te_) + " -o " + Q(file) + " --depex ppi:150ce416-ee63-46b6-8ba3-7322bbe04637",
      dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  image::PeimFileOptions waits;
  waits.depex = image::Depex::kPpi;
  // The first three groups of the GUID text are numbers and the last two are eight single bytes in
  // reading order: 8ba3-7322bbe04637 becomes 8B A3 73 22 BB E0 46 37. The lower case used on the
  // command line must make no difference.
  waits.depexPpi = {0x150CE416, 0xEE63, 0x46B6, {0x8B, 0xA3, 0x73, 0x22, 0xBB, 0xE0, 0x46, 0x37}};
  EXPECT_EQ(image::ReadFile(file.string()), image::BuildPeimFile(te, waits));

  // The size is given in decimal: 65536 is 0x10000, or 32 blocks of 0x800. Base plus size is
  // exactly 4 GiB, the highest end a volume may have.
  r = Fwpack("fv " + Q(ffs_) + " --base 0xFFFF0000 --size 65536 --block-size 0x800 -o " + Q(volume),
             dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  const std::vector<uint8_t> expected = image::BuildVolume(
      {{ffs_.string(), image::ReadFile(ffs_.string())}}, {0xFFFF0000, 0x10000, 0x800});
  EXPECT_EQ(image::ReadFile(volume.string()), expected);
  // A TE header at 0xFFFF00A0 puts the module's one section 0x50 bytes on (RVA 0xB0 less the
  // header's 0x60), at 0xFFFF00F0, a multiple of 16 as its alignment needs.
  for (const char* line : {"volume 0xFFFF0000-0xFFFFFFFF size 0x10000 block size 0x800",
                           "te header 0xFFFF00A0", "free 0x"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
}

// One row of a refusal table. args is the whole command line after the program's name, so it
// starts with the subcommand.
struct CommandFault {
  std::string args;   // after the subcommand; {te} {ffs} {out} stand for the paths
  std::string fault;  // in which the same names stand for the paths unquoted
};

// Replaces each key by its path in single quotes: fv {ffs} becomes fv '/tmp/x/fixture.ffs'. args
// is a copy, so the table's row keeps its placeholders for the trace.
std::string Expand(std::string args, const std::map<std::string, std::string>& paths) {
  for (const auto& [key, path] : paths) {
    // The search starts again at the front after each replacement, so it ends only if no path
    // contains its own key.
    for (size_t at; (at = args.find(key)) != std::string::npos;)
      args.replace(at, key.size(), "'" + path + "'");
  }
  return args;
}

// Runs each command: it must exit 2 naming its fault, write no output and leave every input
// file as it was.
void ExpectRefused(const fs::path& dir, const std::vector<CommandFault>& faults,
                   const std::map<std::string, std::string>& paths, const fs::path& out) {
  std::map<std::string, std::vector<uint8_t>> inputs;
  for (const auto& [key, path] : paths) {
    // Skips a directory and the output path, which does not exist yet.
    if (fs::is_regular_file(path)) inputs[path] = image::ReadFile(path);
  }
  for (const CommandFault& f : faults) {
    SCOPED_TRACE(f.args);
    EXPECT_EQ(Fwpack(Expand(f.args, paths), dir / "err").status, 2);
    // Not done with Expand, because the messages print paths without quotes.
    std::string fault = f.fault;
    for (const auto& [key, path] : paths) {
      for (size_t at; (at = fault.find(key)) != std::string::npos;)
        fault.replace(at, key.size(), path);
    }
    EXPECT_NE(Text(dir / "err").find(fault), std::string::npos) << Text(dir / "err");
    EXPECT_FALSE(fs::exists(out));
    // For a row whose output is an input, this is the check that shows the input was not
    // overwritten; out plays no part there.
    for (const auto& [path, bytes] : inputs) EXPECT_EQ(image::ReadFile(path), bytes) << path;
  }
}

TEST_F(FwpackPackaging, BadInputExitsTwoNamingTheFault) {
  const fs::path out = dir_ / "out.bin";
  const fs::path junk = dir_ / "junk.bin";
  image::WriteFile(junk.string(), {1, 2, 3});
  const fs::path empty = dir_ / "empty.bin";
  image::WriteFile(empty.string(), {});
  const fs::path truncated = dir_ / "truncated.elf";
  const std::vector<uint8_t> elf = FixtureElf();
  // 20 bytes stop inside the 52-byte ELF header but keep the magic, so the file is still taken for
  // an ELF file and fails on its length.
  image::WriteFile(truncated.string(), {elf.begin(), elf.begin() + 20});
  // The fixture's one section lies at RVA 0xB0 and its TE header 0x60 bytes after RVA 0
  // (StrippedSize 0x88), so its header must lie on a multiple of 16, at 0x60 or above.
  const std::string numbers =
      "; give decimal digits without a leading zero (4096) or 0x and hex "
      "digits (0x1000), from 0 to 4294967295 (0xFFFFFFFF)";
  // How the bad numbers break their rules: 0x100008 is 8 past a multiple of 16. 0x40 is a multiple
  // of 16 but less than 0x60, so RVA 0 would fall below address 0. 0xFFFFFFE0 is aligned too but
  // leaves 32 bytes before 4 GiB. For volumes, 0xFFFE0040 is 0x40 past a multiple of 128, 0x10800
  // is 16 and a half blocks of 0x1000, and 0xFFFF0000 plus 0x20000 ends 0x10000 past 4 GiB.
  // 99999999999999999999 does not even fit 64 bits.
  const CommandFault faults[] = {
      {"rebase {junk} --address 0x1000 -o {out}",
       "fwpack rebase: {junk}: truncated TE header: 3 bytes"},
      {"rebase {empty} --address 0x1000 -o {out}", "fwpack rebase: {empty}: the file is empty"},
      {"rebase {dir} --address 0x1000 -o {out}", "fwpack rebase: {dir}: cannot read a directory"},
      {"rebase {te} --address 12z -o {out}",
       "fwpack rebase: --address 12z: not a number" + numbers},
      {"rebase {te} --address 012 -o {out}", "--address 012: not a number" + numbers},
      {"rebase {te} --address FFFF0000 -o {out}", "--address FFFF0000: not a number"},
      {"rebase {te} --address 0x -o {out}", "--address 0x: not a number"},
      {"rebase {te} --address -4096 -o {out}", "--address -4096: not a number"},
      {"rebase {te} --address 0x100000000 -o {out}",
       "--address 0x100000000: out of range; give a number from 0 to 4294967295 (0xFFFFFFFF)"},
      {"rebase {te} --address 99999999999999999999 -o {out}", "out of range"},
      {"rebase {te} --address 0 -o {out}",
       "{te}: TE header address 0x0: an image cannot be placed at address 0"},
      {"rebase {te} --address 0x100008 -o {out}",
       "TE header address 0x100008 puts the sections off the 16-byte alignment"},
      {"rebase {te} --address 0x40 -o {out}", "TE header address 0x40 puts RVA 0 below address 0"},
      {"rebase {te} --address 0xFFFFFFE0 -o {out}", "image would run past 4 GiB"},
      {"rebase {te} --address 0x1000 -o {te}", "is the input file"},
      {"ffs {ffs} -o {out}", "fwpack ffs: {ffs}: an FFS file, not a TE image"},
      {"ffs {elf} -o {out}",
       "{elf}: an ELF file, not a TE image; convert it with `fwpack te` first"},
      {"ffs {te} --depex bogus -o {out}",
       "dependency bogus is none of variable-ppi, true, ppi:GUID"},
      {"ffs {te} --guid nonsense -o {out}", "file GUID nonsense is not a registry GUID"},
      {"ffs {te} --build 70000 -o {out}",
       "fwpack ffs: --build 70000: out of range; give a number from 0 to 65535 (0xFFFF)"},
      {"ffs {te} --name '' -o {out}", "module name is empty"},
      {"ffs {te} -o {te}", "is the input file"},
      {"fv {ffs} --size 0x10000 -o {out}", "--base is required"},
      {"fv {ffs} --base 0x100000000 --size 0x1000 -o {out}", "--base 0x100000000: out of range"},
      {"fv {ffs} --base 0xFFFF0000 --size 0 -o {out}",
       "--size 0: out of range; give a number from 1"},
      {"fv {ffs} --base 0xFFFE0040 --size 0x10000 -o {out}",
       "is not a multiple of 128, the data alignment of"},
      {"fv {ffs} --base 0xFFFF0000 --size 0x10800 -o {out}",
       "is not a nonzero multiple of the block size 0x1000"},
      {"fv {ffs} --base 0xFFFFFF00 --size 0x100 --block-size 0x100 -o {out}",
       "do not fit the 0x100-byte volume"},
      {"fv {ffs} --base 0xFFFF0000 --size 0x20000 -o {out}", "runs past 4 GiB"},
      {"fv {ffs} {ffs} --base 0xFFFF0000 --size 0x10000 -o {out}", "a second file named AC0F2E15"},
      {"fv {te} --base 0xFFFF0000 --size 0x10000 -o {out}",
       "fwpack fv: {te}: a TE image, not an FFS file; wrap it with `fwpack ffs` first"},
      {"fv {ffs} --base 0xFFFF0000 --size 0x10000 -o {ffs}", "is the input file"},
      {"te {te} -o {out}", "fwpack te: {te}: a TE image, not an ELF file"},
      {"te {empty} -o {out}", "fwpack te: {empty}: the file is empty"},
      {"te {truncated} -o {out}",
       "fwpack te: {truncated}: truncated ELF header: 20 bytes, need 52"},
  };
  ExpectRefused(dir_, {std::begin(faults), std::end(faults)},
                {{"{te}", te_.string()},
                 {"{ffs}", ffs_.string()},
                 {"{elf}", TE_FIXTURE_ELF},
                 {"{out}", out.string()},
                 {"{junk}", junk.string()},
                 {"{empty}", empty.string()},
                 {"{truncated}", truncated.string()},
                 {"{dir}", dir_.string()}},
                out);
}

// Every command refuses an output that exists and is not a regular file, and leaves it.
TEST_F(FwpackPackaging, OutputsThatAreNotRegularFilesAreLeftAlone) {
  const fs::path firmware = dir_ / "firmware.fd";
  image::WriteFile(firmware.string(), CompressedImage());
  // The commands lack -o, which the loop adds, so five commands meet three outputs in 15 runs.
  const std::string commands[] = {
      std::string("te '") + TE_FIXTURE_ELF + "'",
      "rebase " + Q(te_) + " --address 0x100000",
      "ffs " + Q(te_),
      "fv " + Q(ffs_) + " --base 0xFFFF0000 --size 0x10000",
      "insert " + Q(firmware) + " --peim " + Q(te_),
  };
  const fs::path directory = dir_ / "directory", fifo = dir_ / "fifo", link = dir_ / "link";
  fs::create_directory(directory);
  // Nothing reads from this FIFO, so a tool that opened it for writing in the plain way would
  // hang; the refusal has to come before that.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link leads to the file that fv reads as its input, yet the message expected for fv is the
  // one about the link, not the one about writing to the input.
  fs::create_symlink(ffs_, link);
  const std::vector<uint8_t> linked = image::ReadFile(ffs_.string());
  const std::pair<fs::path, const char*> outputs[] = {
      {directory, "the output is a directory"},
      {fifo, "the output exists and is a FIFO, not a regular file"},
      {link, "the output exists and is a symbolic link, not a regular file"},
  };
  for (const std::string& command : commands) {
    for (const auto& [output, fault] : outputs) {
      SCOPED_TRACE(command + " -o " + output.string());
      EXPECT_EQ(Fwpack(command + " -o " + Q(output), dir_ / "err").status, 2);
      EXPECT_NE(Text(dir_ / "err").find(output.string() + ": " + fault), std::string::npos)
          << Text(dir_ / "err");
    }
  }
  EXPECT_TRUE(fs::is_directory(directory));
  // A temporary file put into the directory and left there would show here, after all 15 runs.
  EXPECT_TRUE(fs::is_empty(directory));
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(image::ReadFile(ffs_.string()), linked);
}

class FwpackInsert : public FwpackPackaging {
 protected:
  void SetUp() override {
    FwpackPackaging::SetUp();
    image_ = dir_ / "firmware.fd";
    image::WriteFile(image_.string(), CompressedImage());
  }
  fs::path image_;
};

TEST_F(FwpackInsert, WritesWhatTheLibraryBuildsAndLeavesTheInputAlone) {
  const fs::path out = dir_ / "new.fd";
  const std::vector<uint8_t> input = image::ReadFile(image_.string());
  // The same TE goes in twice, which works because guid= gives the second a name of its own;
  // without it both would be AC0F2E15 and be refused.
  const Result r = Fwpack("insert " + Q(image_) + " -o " + Q(out) + " --peim " + Q(te_) +
                              ",depex=true --peim " + Q(te_) +
                              ",guid=5a1f2e64-3c7b-4d2e-9b41-7e0c6a8d9f13,name=PolicyDump,"
                              "depex=ppi:150CE416-EE63-46B6-8BA3-7322BBE04637",
                          dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  EXPECT_EQ(image::ReadFile(image_.string()), input);

  image::PeimFileOptions module, dump;
  module.depex = image::Depex::kTrue;
  dump.name = "PolicyDump";
  dump.fileName = *image::ParseGuid("5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F13");
  dump.depex = image::Depex::kPpi;
  dump.depexPpi = *image::ParseGuid("150CE416-EE63-46B6-8BA3-7322BBE04637");
  const image::InsertResult expected = image::InsertPeims(
      input, {{te_.string(), FixtureTe(), module}, {te_.string(), FixtureTe(), dump}});
  EXPECT_EQ(image::ReadFile(out.string()), expected.image);
  // Data offset 0xC is the 4-byte header of the raw section plus its 8 bytes, after which the
  // volume-image section starts. The te header line is cut at 0x008 because the rest depends on
  // where the file lands in the volume, which runs from 0x00820000 to 0x00823FFF.
  for (const char* line :
       {"PEI volume volume at image offset 0x0 > file 0BEEF000-1111-2222-3344-5566778899AA > LZMA "
        "section at data offset 0x0 > volume-image section at data offset 0xC\n",
        "  runs at 0x00820000, size 0x4000, free 0x",
        "file AC0F2E15-0D7E-4054-AF60-06B574AA1245 type 0x06",
        "file 5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F13 type 0x06", "  te header 0x008",
        "recompressed volume at image offset 0x0 > file 0BEEF000-1111-2222-3344-5566778899AA > "
        "LZMA section at data offset 0x0: 0x",
        "(properties 0x5D, dictionary 0x100000)\n", "wrote "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

// A PEIM file given to --peim keeps its name, dependency, user-interface name and version;
// a setting replaces what it says.
TEST_F(FwpackInsert, APeimFileKeepsItsNamesAndDependency) {
  image::PeimFileOptions own;
  own.name = "PolicyDump";
  own.version = "2.5";
  own.build = 7;
  own.fileName = *image::ParseGuid("5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F13");
  own.depex = image::Depex::kPpi;
  own.depexPpi = *image::ParseGuid("150CE416-EE63-46B6-8BA3-7322BBE04637");
  const fs::path peim = dir_ / "dump.ffs";
  image::WriteFile(peim.string(), image::BuildPeimFile(FixtureTe(), own));
  const std::vector<uint8_t> input = image::ReadFile(image_.string());
  image::PeimFileOptions renamed = own;
  renamed.name = "Renamed";
  // setting is added straight after the quoted path and so carries its own leading comma; an empty
  // one leaves the file's values as they are.
  struct Case {
    std::string setting;
    image::PeimFileOptions expected;
  } cases[] = {{"", own}, {",name=Renamed", renamed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const fs::path out = dir_ / "new.fd";
    const Result r = Fwpack(
        "insert " + Q(image_) + " -o " + Q(out) + " --peim " + Q(peim) + c.setting, dir_ / "err");
    ASSERT_EQ(r.status, 0) << Text(dir_ / "err");
    // The library gets the bare TE with the expected options, so equal images show that the tool
    // took the options out of the PEIM file.
    EXPECT_EQ(image::ReadFile(out.string()),
              image::InsertPeims(input, {{peim.string(), FixtureTe(), c.expected}}).image);
    EXPECT_NE(r.out.find("file 5A1F2E64-3C7B-4D2E-9B41-7E0C6A8D9F13 type 0x06"), std::string::npos)
        << r.out;
  }
}

// Damage off the insertion's way is refused, or with --accept-damage reported as a warning.
TEST_F(FwpackInsert, DamageElsewhereIsRefusedUnlessAccepted) {
  std::vector<uint8_t> damaged = CompressedImage();
  // The image is 0x9000 bytes, 0x8000 for the main volume and 0x1000 for the last. One byte less
  // leaves 0xFFF for a volume whose header says 0x1000.
  damaged.pop_back();  // the last volume now runs past the end
  const fs::path in = dir_ / "damaged.fd", out = dir_ / "new.fd";
  image::WriteFile(in.string(), damaged);
  const std::string damage =
      in.string() + ": volume at image offset 0x8000: length 0x1000 runs past the end";
  Result r = Fwpack("insert " + Q(in) + " -o " + Q(out) + " --peim " + Q(te_), dir_ / "err");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(Text(dir_ / "err").find("fwpack insert: " + damage), std::string::npos)
      << Text(dir_ / "err");
  EXPECT_NE(Text(dir_ / "err").find("; --accept-damage inserts all the same, with a warning"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(out));
  r = Fwpack("insert " + Q(in) + " -o " + Q(out) + " --accept-damage --peim " + Q(te_),
             dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  EXPECT_NE(Text(dir_ / "err").find("fwpack insert: warning: " + damage), std::string::npos)
      << Text(dir_ / "err");
  // The {true} stands for --accept-damage in the library call; the damaged last volume lies
  // outside the PEI volume being changed.
  EXPECT_EQ(image::ReadFile(out.string()),
            image::InsertPeims(damaged, {{te_.string(), FixtureTe(), {}}}, {true}).image);
}

TEST_F(FwpackInsert, BadInputExitsTwoNamingTheFault) {
  const fs::path out = dir_ / "out.fd";
  const fs::path junk = dir_ / "junk.bin";
  // Zeros make neither an image with a PEI volume nor a module, so the file serves in both places
  // of the command line.
  image::WriteFile(junk.string(), std::vector<uint8_t>(0x1000, 0));
  const fs::path full = dir_ / "full.fd";
  // Rounds up to a whole number of 0x100-byte blocks, the block size PeiVolume uses: a sum of
  // 0x345 gives (0x345 + 0xFF) / 0x100 * 0x100 = 0x400, and 0x300 stays 0x300. Less than one block
  // is left beyond that sum, too little for another module.
  const uint32_t justTheCore = static_cast<uint32_t>(
      (0x68 + TeFile(kCoreGuid, image::kFfsTypePeiCore).size() + 0xFF) / 0x100 * 0x100);
  image::WriteFile(full.string(), CompressedImage(PeiVolume({}, justTheCore)));
  const fs::path volume = dir_ / "pei.fv", raw = dir_ / "raw.ffs";
  // Both files are built whole by the library, so their rows are refused for kind and type and not
  // for damage.
  image::WriteFile(volume.string(), PeiVolume());
  image::WriteFile(raw.string(), image::BuildFfsFile(kOuterGuid, image::kFfsTypeRaw, 8, {1, 2, 3}));
  // A setting without a value is refused with or without its equals sign, so name= cannot blank a
  // name. In the row with ,name=x the path before the first comma is empty. The last two rows show
  // that the output may be neither the firmware image nor a file given to --peim.
  const CommandFault faults[] = {
      {"insert {image} -o {out}", "--peim is required"},
      {"insert {image} -o {out} --peim {te},colour=red",
       ": unknown setting colour (guid, name, depex)"},
      {"insert {image} -o {out} --peim {te},name", "setting \"name\" is not key=value"},
      {"insert {image} -o {out} --peim {te},name=", "setting \"name=\" is not key=value"},
      {"insert {image} -o {out} --peim ,name=x",
       "no TE image or PEIM file path before the settings"},
      {"insert {image} -o {out} --peim {te},guid=5A1F2E64",
       "file GUID 5A1F2E64 is not a registry GUID"},
      {"insert {image} -o {out} --peim {te},depex=maybe",
       "dependency maybe is none of variable-ppi, true, ppi:GUID"},
      {"insert {image} -o {out} --peim {te},depex=ppi:150CE416",
       "dependency ppi:150CE416: not ppi: and a registry GUID"},
      {"insert {image} -o {out} --peim {te},name=Caf\xC3\xA9",
       "holds a character other than printable ASCII"},
      {"insert {image} -o {out} --peim {junk}", "{junk}: neither a TE image nor a PEIM file"},
      {"insert {image} -o {out} --peim {volume}",
       "{volume}: a firmware volume, neither a TE image nor a PEIM file"},
      {"insert {image} -o {out} --peim {raw}",
       "{raw}: file 0BEEF000-1111-2222-3344-5566778899AA at offset 0x0: type 0x1 is not that of a "
       "PEIM file (0x6)"},
      {"insert {junk} -o {out} --peim {te}", "no PEI volume"},
      {"insert {full} -o {out} --peim {te}", "do not fit the"},
      {"insert {image} -o {out} --peim {te} --peim {te}", "a second file named AC0F2E15"},
      {"insert {image} -o {image} --peim {te}", "is the input file"},
      {"insert {image} -o {te} --peim {te}", "is the input file"},
  };
  // {out} must not exist beforehand, since ExpectRefused takes its presence as a failure.
  ExpectRefused(dir_, {std::begin(faults), std::end(faults)},
                {{"{te}", te_.string()},
                 {"{image}", image_.string()},
                 {"{volume}", volume.string()},
                 {"{raw}", raw.string()},
                 {"{full}", full.string()},
                 {"{out}", out.string()},
                 {"{junk}", junk.string()}},
                out);
}

}  // namespace
