// peirun's exit statuses and messages for good and bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Command.h"
#include "ProbeProtocol.h"
#include "TempFolder.h"
#include "image/Ffs.h"
#include "image/Hex.h"
#include "image/Locate.h"
#include "image/Te.h"
#include "image/Volume.h"

namespace {

// The arguments are appended as one string, so the paths in them must hold no spaces; an empty
// string runs peirun with no arguments at all.
testsupport::CommandResult Peirun(const std::string& args) {
  return testsupport::RunCommand(std::string(PEIRUN_PATH) + " " + args);
}

// Returns the path as a string, ready to be pasted into an argument list.
std::string WriteImage(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::filesystem::path path = testsupport::TempPath(name);
  image::WriteFile(path.string(), bytes);
  return path.string();
}

// The name gets ".json" appended, which is why a case can expect "huge_number.json" in a message.
// The temporary stream is closed before the path is returned, so peirun reads the complete text.
std::string WriteScenario(const std::string& name, const std::string& text) {
  const std::filesystem::path path = testsupport::TempPath(name + ".json");
  std::ofstream(path) << text;
  return path.string();
}

// Status 0 is a boot that returned, whatever the guest's own status (0x1234 is 4660 in the JSON);
// 1 is a guest stopped by a fault, here HLT; 2 is input that peirun refuses.
TEST(Peirun, ExitStatusAndMessages) {
  const std::string probe = EMU_PROBE_TE;
  struct Case {
    std::string args;
    int exit;
    std::string output;  // contained in what peirun printed
  };
  // The scenario files are written while this table is built, before the first run. Several values
  // sit just past a limit: 64 arrays inside the outer object make 65 levels, 1e400 exceeds a
  // double, and 0x1FFFFFFFF needs 33 bits. The load address 4276092928 is 0xFEE00000.
  const Case cases[] = {
      {probe, 0, "status: 0x00001234"},
      {probe + " --json", 0, "\"status\": 4660"},
      {probe + " --scenario " +
           WriteScenario("hlt", "{\"file_handle\": " + std::to_string(kProbeHlt) + "}"),
       1, "privileged instruction HLT"},
      {"/nonexistent.te", 2, "/nonexistent.te"},
      {WriteScenario("not_te", "{}"), 2, "peirun: "},
      {probe + " --scenario /nonexistent.json", 2,
       "/nonexistent.json: cannot open the scenario file"},
      {probe + " --scenario " + WriteScenario("bad_json", "{"), 2, "not valid JSON"},
      {probe + " --scenario " + WriteScenario("huge_number", R"({"file_handle": 1e400})"), 2,
       "huge_number.json: not valid JSON"},
      {probe + " --scenario " + WriteScenario("unknown", R"({"gpio": []})"), 2,
       "gpio: unknown key"},
      {probe + " --scenario " +
           WriteScenario("deep", "{\"pci\": " + std::string(64, '[') + std::string(64, ']') + "}"),
       2, "nested deeper than 64 objects and arrays"},
      {probe + " --scenario " + WriteScenario("overlap", R"({"load_address": 4276092928})"), 2,
       "load_address: the image at 0xFEE00000"},
      {"", 2, "IMAGE"},
      {probe + " --base 0777", 2, "peirun: --base 0777: not a number; give decimal digits"},
      {probe + " --base 0x1FFFFFFFF", 2, "peirun: --base 0x1FFFFFFFF: out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testsupport::CommandResult run = Peirun(c.args);
    EXPECT_EQ(run.status, c.exit) << run.out << run.err;
    // Both streams are searched together, so a case does not say which one carries its text.
    EXPECT_NE((run.out + run.err).find(c.output), std::string::npos) << run.out << run.err;
  }
}

// Every file peirun reads is a regular file of bounded size, read without waiting, whichever
// command reads it; a firmware file boots only when it is a PEIM file.
TEST(Peirun, RefusesFilesItCannotReadWhole) {
  namespace fs = std::filesystem;
  const fs::path dir = testsupport::TempPath("files");
  fs::create_directories(dir / "scenarios");
  const std::string fifo = (dir / "fifo").string();
  // Nothing ever writes to these FIFOs, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "scenarios" / "a.json").c_str(), 0600), 0);
  const std::string large = (dir / "large.json").string();
  // 4 << 20 is 4194304 spaces, and the braces make the file two bytes larger than the limit. The
  // text is valid JSON, so size is the only reason to refuse it.
  std::ofstream(large) << "{" << std::string(4 << 20, ' ') << "}";
  const image::TeImage probeTe = image::TeImage::Parse(image::ReadFile(EMU_PROBE_TE));
  std::vector<uint8_t> data;
  image::AppendSection(data, image::kSectionTe, probeTe.Bytes());
  // The section holds the real probe image, which leaves the file type, 0x07 instead of 0x06, as
  // the one thing wrong.
  const std::string dxe = WriteImage("dxe.ffs", image::BuildFfsFile({}, 0x07, 16, data));
  const std::string probe = EMU_PROBE_TE;
  const std::string module = MODULE_TE_PATH;
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {probe + " --scenario /dev/zero",
       "/dev/zero: cannot open the scenario file: cannot read a device node"},
      {probe + " --scenario " + fifo, fifo + ": cannot open the scenario file: cannot read a FIFO"},
      {probe + " --scenario " + large,
       large + ": cannot open the scenario file: the file is larger than the 4194304 bytes"},
      {"explain " + module + " --scenario " + fifo, "cannot read a FIFO"},
      {"diff " + module + " " + module + " --scenarios " + (dir / "scenarios").string(),
       "a.json: cannot open the scenario file: cannot read a FIFO"},
      {module + " --elf " + fifo, fifo + ": not a regular file; give the ELF"},
      {module + " --coverage /dev/zero", "/dev/zero: the output exists and is a device node"},
      {dxe + " --base 0xFFF00000", "type 0x7 is not that of a PEIM file (0x6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testsupport::CommandResult run = Peirun(c.args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    // Only the error stream is searched here, so a refusal printed to standard output would fail
    // the case.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // mkfifo fails on a name that exists, so the folder must not be left for a later run that gets
  // the same path.
  fs::remove_all(dir);
}

// Where a boot runs and what chose it, with the relocation delta signed: a TE image where it
// runs unrelocated unless --base or the scenario's load_address says otherwise; a volume or a
// PEIM file where its TE image runs unrelocated unless --base gives its flash address.
TEST(Peirun, ChoosesTheBootAddressAndSaysWhy) {
  const image::TeImage probe = image::TeImage::Parse(image::ReadFile(EMU_PROBE_TE));
  // Rebasing makes 0xFFF00000 the address of delta zero, and the deltas expected for this image
  // are counted from it: 0xFFFC0000 gives 0x000C0000, and 0xFFE00000 gives -0x00100000.
  const image::TeImage moved = probe.Rebased(0xFFF00000);
  const std::string te = WriteImage("moved.te", moved.Bytes());
  const std::string peim = WriteImage("moved.ffs", image::BuildPeimFile(moved, {}));
  // A 64 KiB volume at 0xFFF80000, which does not end at 4 GiB; its TE is rebased to run there.
  const std::vector<uint8_t> volumeBytes =
      image::BuildVolume({{"probe.ffs", image::BuildPeimFile(probe, {})}}, {0xFFF80000, 0x10000});
  // The TE image's place in the volume depends on the headers before it, so the address is looked
  // up and not written as a constant.
  const uint32_t teInVolume = image::LocateModule(volumeBytes, 0xFFF80000).teAddress;
  const std::string volume = WriteImage("low.fv", volumeBytes);
  // 4294705152 is 0xFFFC0000. The same scenario is also run with --base, which must win over its
  // load_address.
  const std::string at4GiB = WriteScenario("at_fffc0000", R"({"load_address": 4294705152})");
  struct Case {
    std::string args;
    int exit;
    std::string output;
  };
  // For the volume, --base moves the whole volume: from 0xFFF80000 to 0xFFFF0000 is 0x70000, so
  // the TE image moves by as much. At 0xFFFFFF00 only 256 bytes remain below 4 GiB, too few for
  // the image.
  const Case cases[] = {
      {te, 0,
       "load address 0xFFF00000 (where the TE image runs unrelocated), relocation delta "
       "0x00000000"},
      {te + " --scenario " + at4GiB, 0,
       "load address 0xFFFC0000 (the scenario's load_address), relocation delta 0x000C0000"},
      {te + " --base 0xFFE00000 --scenario " + at4GiB, 0,
       "load address 0xFFE00000 (--base), relocation delta -0x00100000"},
      {peim, 0,
       "load address 0xFFF00000 (where its TE image runs unrelocated), relocation delta "
       "0x00000000"},
      {volume, 0,
       "load address " + image::Hex(teInVolume, 8) +
           " (where its TE image runs unrelocated), relocation delta 0x00000000"},
      {volume + " --base 0xFFFF0000", 0,
       "load address " + image::Hex(teInVolume + 0x70000, 8) +
           " (--base), relocation delta 0x00070000"},
      {te + " --base 0xFEE00000", 2, "peirun: --base 0xFEE00000: the image at 0xFEE00000"},
      // The probe's section lies on 16 bytes, as the module's does; the image is over 256 bytes.
      {te + " --base 0xFFF00008", 2,
       "peirun: --base 0xFFF00008: TE header address 0xFFF00008 puts the sections off the 16-byte "
       "alignment"},
      {te + " --base 0xFFFFFF00", 2,
       "peirun: --base 0xFFFFFF00: TE header address 0xFFFFFF00: the " + image::Hex(moved.Size()) +
           "-byte image would run past 4 GiB"},
  };
  for (const Case& c : cases) {
    // The trace adds the arguments to a failure, which tells the cases of the shared loop apart.
    SCOPED_TRACE(c.args);
    testsupport::CommandResult run = Peirun(c.args);
    EXPECT_EQ(run.status, c.exit) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.output), std::string::npos) << run.out << run.err;
  }
}

}  // namespace
