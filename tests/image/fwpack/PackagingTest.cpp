// fwpack rebase, ffs and fv: each writes what the library builds and prints its layout; on bad
// input, or an output that is not a regular file, each exits 2 naming the fault and writes nothing.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "Fwpack.h"
#include "image/Volume.h"

namespace {

using namespace fwpack_test;

// Compares the output files with bytes the library builds in this process from the same inputs, so
// a failure points at how the command line was read or the file written, not at the format. Later
// runs reuse the rebased and file paths, so writing over an existing regular file is exercised
// too.
TEST_F(FwpackPackaging, RebaseFfsAndFvWriteWhatTheLibraryBuilds) {
  const image::TeImage te = FixtureTe();
  const fs::path rebased = dir_ / "rebased.te", file = dir_ / "named.ffs",
                 volume = dir_ / "module.fv";

  Result r = Fwpack("rebase " + Q(te_) + " --address 0x100000 -o " + Q(rebased), dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  EXPECT_EQ(image::ReadFile(rebased.string()), te.Rebased(0x100000).Bytes());
  EXPECT_NE(r.out.find("te header 0x00100000"), std::string::npos) << r.out;
  // Linked for TE_FIXTURE_XIP_ADDRESS; 64 KiB lower is a delta of -0x10000.
  r = Fwpack("rebase " + Q(te_) + " --address " +
                 std::to_string(TE_FIXTURE_XIP_ADDRESS - 0x10000u) + " -o " + Q(rebased),
             dir_ / "err");
  // This run gave the address in decimal digits, where the first gave hex, and it replaced the
  // file that run left behind.
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  // The newline belongs to the match: without it a wrong delta of -0x100000 would also contain the
  // text.
  EXPECT_NE(r.out.find("adjusted by -0x10000\n"), std::string::npos) << r.out;

  r = Fwpack(
      "ffs " + Q(te_) + " -o " + Q(file) + " --name Named --version 3.1 --build 12 --depex true",
      dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  // The options are positional, in the order name, version, build, dependency, and must match the
  // switches given above.
  EXPECT_EQ(image::ReadFile(file.string()),
            image::BuildPeimFile(te, {"Named", "3.1", 12, image::Depex::kTrue}));
  // The command gave no --guid, so the GUID in the first string is the one the tool picks by
  // itself.
  for (const char* expected :
       {"file AC0F2E15-0D7E-4054-AF60-06B574AA1245 type 0x06", "section 0x1B PEI dependency",
        "section 0x12 TE", "section 0x15 user interface", "section 0x14 version"}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  }

  // In lowercase: a GUID's text is read in either case.
  std::string lowercase = image::GuidText(kPolicyPpiGuid);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(lowercase.begin(), lowercase.end(), lowercase.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  r = Fwpack("ffs " + Q(te_) + " -o " + Q(file) + " --depex ppi:" + lowercase, dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  // Fields left at their defaults stand for the switches the command left out: name, version and
  // build.
  image::PeimFileOptions waits;
  waits.depex = image::Depex::kPpi;
  waits.depexPpi = kPolicyPpiGuid;
  EXPECT_EQ(image::ReadFile(file.string()), image::BuildPeimFile(te, waits));

  r = Fwpack("fv " + Q(ffs_) + " --base 0xFFFF0000 --size 65536 --block-size 0x800 -o " + Q(volume),
             dir_ / "err");
  EXPECT_EQ(r.status, 0) << Text(dir_ / "err");
  // The size went in as 65536 and is 0x10000 here. 0xFFFF0000 + 0x10000 is exactly 4 GiB, so this
  // is also the accepted edge of the range: the volume's last byte is 0xFFFFFFFF. One block more
  // would be refused, as the table in the next test shows with a size of 0x20000.
  const std::vector<uint8_t> expected = image::BuildVolume(
      {{ffs_.string(), image::ReadFile(ffs_.string())}}, {0xFFFF0000, 0x10000, 0x800});
  EXPECT_EQ(image::ReadFile(volume.string()), expected);
  // The TE header lies 0xA0 bytes into the volume, hence 0xFFFF0000 + 0xA0. The free space is
  // matched by its prefix alone, so its amount is not pinned.
  for (const char* line : {"volume 0xFFFF0000-0xFFFFFFFF size 0x10000 block size 0x800",
                           "te header 0xFFFF00A0", "free 0x"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
}

TEST_F(FwpackPackaging, BadInputExitsTwoNamingTheFault) {
  const fs::path out = dir_ / "out.bin";
  // Three bytes are too few for a TE header, and the expected message gives that count.
  const fs::path junk = dir_ / "junk.bin";
  image::WriteFile(junk.string(), {1, 2, 3});
  // An empty file has its own message, distinct from that of a header cut short, and both rebase
  // and te are held to it.
  const fs::path empty = dir_ / "empty.bin";
  image::WriteFile(empty.string(), {});
  // The first 20 bytes keep the ELF magic, so the file is recognised as ELF and the fault is the
  // short header, not the file type.
  const fs::path truncated = dir_ / "truncated.elf";
  const std::vector<uint8_t> elf = FixtureElf();
  image::WriteFile(truncated.string(), {elf.begin(), elf.begin() + 20});
  // The fixture's one section lies at RVA 0xB0 and its TE header 0x60 bytes after RVA 0
  // (StrippedSize 0x88), so its header must lie on a multiple of 16, at 0x60 or above.
  const std::string numbers =
      "; give decimal digits without a leading zero (4096) or 0x and hex "
      "digits (0x1000), from 0 to 4294967295 (0xFFFFFFFF)";
  // Braced words stand for the paths listed in the call below; the second string is a part of the
  // expected message. Worked addresses: header 0x100008 puts the section at 0x100008 + 0x50 =
  // 0x100058, 8 past a multiple of 16; header 0x40 puts RVA 0 at 0x40 - 0x60, below zero; header
  // 0xFFFFFFE0 puts the section at 0x100000030, past 4 GiB. Base 0xFFFE0040 is 64 past a multiple
  // of 128. 012 is refused rather than read as octal or as decimal 12.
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
  // A placeholder added to the table needs its path here. The input paths come from the fixture or
  // from the files written above, while {dir} is the test's own directory, used as an input that
  // cannot be read as a file.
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
  // The commands stop short of -o, which the loop adds, so one list serves each kind of output.
  // Their inputs are meant to be good, leaving the output as the reason for the refusal.
  const std::string commands[] = {
      std::string("te '") + TE_FIXTURE_ELF + "'",
      "rebase " + Q(te_) + " --address 0x100000",
      "ffs " + Q(te_),
      "fv " + Q(ffs_) + " --base 0xFFFF0000 --size 0x10000",
      "insert " + Q(firmware) + " --peim " + Q(te_),
  };
  const fs::path directory = dir_ / "directory", fifo = dir_ / "fifo", link = dir_ / "link";
  fs::create_directory(directory);
  // Opening a FIFO for writing blocks until a reader appears, so a tool that opened its output
  // before checking the type would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link leads to an existing regular file, so a type check that follows links would accept it
  // and overwrite the target. For fv the target is also the input, and the expected fault is still
  // the symbolic link.
  fs::create_symlink(ffs_, link);
  // Taken before the runs, to show afterwards that nothing was written through the link.
  const std::vector<uint8_t> linked = image::ReadFile(ffs_.string());
  const std::pair<fs::path, const char*> outputs[] = {
      {directory, "the output is a directory"},
      {fifo, "the output exists and is a FIFO, not a regular file"},
      {link, "the output exists and is a symbolic link, not a regular file"},
  };
  // Five commands by three outputs make 15 runs; the trace names the pair that failed.
  for (const std::string& command : commands) {
    for (const auto& [output, fault] : outputs) {
      SCOPED_TRACE(command + " -o " + output.string());
      EXPECT_EQ(Fwpack(command + " -o " + Q(output), dir_ / "err").status, 2);
      // Matching the path together with the fault keeps an unrelated exit 2 from passing.
      EXPECT_NE(Text(dir_ / "err").find(output.string() + ": " + fault), std::string::npos)
          << Text(dir_ / "err");
    }
  }
  EXPECT_TRUE(fs::is_directory(directory));
  // An empty directory shows that no output or temporary file was left inside it.
  EXPECT_TRUE(fs::is_empty(directory));
  // symlink_status examines the path itself and does not open it; reading the FIFO to check it
  // could block.
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
  // Replacing the link by a rename would leave its target intact, so the link is checked here and
  // the target's bytes on the next line.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(image::ReadFile(ffs_.string()), linked);
}

}  // namespace
