// fwpack te: converts, prints a summary, and on bad input exits 2 without touching files.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Fixture.h"

namespace {

using namespace image_test;
namespace fs = std::filesystem;

struct Result {
  int status;
  std::string out;
};

// Runs fwpack with args (already shell-quoted), capturing stdout; stderr to a file.
Result Fwpack(const std::string& args, const fs::path& err) {
  const std::string command = std::string("'") + FWPACK_PATH + "' " + args + " 2>'" + err.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  Result r{-1, ""};
  if (pipe == nullptr) return r;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) r.out.append(buffer, n);
  const int raw = ::pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string Text(const fs::path& path) {
  const std::vector<uint8_t> bytes = image::ReadFile(path.string());
  return std::string(bytes.begin(), bytes.end());
}

class FwpackTe : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fwpack_tests." + std::to_string(::getpid()) + "." +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Q(const fs::path& p) const { return "'" + p.string() + "'"; }
  fs::path dir_;
};

TEST_F(FwpackTe, ConvertsAndPrintsASummary) {
  const fs::path out = dir_ / "fixture.te";
  const Result r = Fwpack(std::string("te '") + TE_FIXTURE_ELF + "' -o " + Q(out), dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  EXPECT_EQ(image::ReadFile(out.string()), image::ElfToTe(FixtureElf()));
  for (const char* expected : {".text", ".rdata", ".reloc", "relocations", "entry rva", "te size"}) {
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
  EXPECT_NE(Text(dir_ / "err").find("truncated ELF header"), std::string::npos) << Text(dir_ / "err");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(image::ReadFile(in.string()), garbage);
}

TEST_F(FwpackTe, WritableSectionExitsTwo) {
  std::vector<uint8_t> elf = FixtureElf();
  const uint32_t rdata = ElfSectionIndex(elf, ".rdata");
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
  EXPECT_EQ(Fwpack("te " + Q(dir_ / "missing.elf") + " -o " + Q(dir_ / "out.te"), dir_ / "err").status, 2);
  EXPECT_NE(Text(dir_ / "err").find("missing.elf"), std::string::npos);

  const fs::path in = dir_ / "in.elf";
  const std::vector<uint8_t> elf = FixtureElf();
  image::WriteFile(in.string(), elf);
  EXPECT_EQ(Fwpack("te " + Q(in) + " -o " + Q(in), dir_ / "err").status, 2);
  EXPECT_EQ(image::ReadFile(in.string()), elf);
}

TEST_F(FwpackTe, UsageErrorsExitTwo) {
  EXPECT_EQ(Fwpack("", dir_ / "err").status, 2);
  EXPECT_EQ(Fwpack("te", dir_ / "err").status, 2);
  EXPECT_EQ(Fwpack("te " + Q(dir_ / "x.elf"), dir_ / "err").status, 2);
  EXPECT_EQ(Fwpack("frobnicate", dir_ / "err").status, 2);
  EXPECT_EQ(Fwpack("--help", dir_ / "err").status, 0);
}

}  // namespace
