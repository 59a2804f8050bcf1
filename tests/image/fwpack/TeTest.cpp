// fwpack te: the TE image the library converts, its summary, and the faults and usage errors
// it refuses with exit 2, naming the fault and leaving the input alone.
#include "Fwpack.h"

namespace {

using namespace fwpack_test;

// The written bytes must equal the library's conversion, while the summary is matched in
// fragments, so sizes and counts that follow the fixture are not pinned.
TEST_F(FwpackTe, ConvertsAndPrintsASummary) {
  const fs::path out = dir_ / "fixture.te";
  const Result r = Fwpack(std::string("te '") + TE_FIXTURE_ELF + "' -o " + Q(out), dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  EXPECT_EQ(image::ReadFile(out.string()), image::ElfToTe(FixtureElf()));
  // The run of spaces after .text is part of the match, so a change of column width fails here.
  for (const char* expected : {".text    rva 0x000000B0", "relocations", "entry rva", "te size"}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  }
}

// These seven bytes lack the ELF magic, so the file is called not an ELF file, although it is also
// shorter than an ELF header. The expected message starts with the command and the input path.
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

// The input is otherwise a usable ELF file; the message must name the section, so that the user
// can find what made it writable.
TEST_F(FwpackTe, WritableSectionExitsTwo) {
  const std::vector<uint8_t> elf = WithWritableRdata();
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

  // A valid ELF, so the shared path is what gets refused. It is a copy in the test's directory: a
  // tool that did overwrite its input would not damage the fixture other tests read.
  const fs::path in = dir_ / "in.elf";
  const std::vector<uint8_t> elf = FixtureElf();
  image::WriteFile(in.string(), elf);
  EXPECT_EQ(Fwpack("te " + Q(in) + " -o " + Q(in), dir_ / "err").status, 2);
  EXPECT_EQ(image::ReadFile(in.string()), elf);
}

// In order: no command, a command without its input, an input without -o, and an unknown command.
// Help that was asked for is not an error and exits 0.
TEST_F(FwpackTe, UsageErrorsExitTwo) {
  EXPECT_EQ(Fwpack("", dir_ / "err").status, 2);
  EXPECT_EQ(Fwpack("te", dir_ / "err").status, 2);
  EXPECT_EQ(Fwpack("te " + Q(dir_ / "x.elf"), dir_ / "err").status, 2);
  EXPECT_EQ(Fwpack("frobnicate", dir_ / "err").status, 2);
  EXPECT_EQ(Fwpack("--help", dir_ / "err").status, 0);
}

}  // namespace
