// One whole boot's outside effects, in the order of the start-up sequence: for the
// default board, and for a board on which every optional effect happens.
#include <gtest/gtest.h>

#include "ModuleBoot.h"

namespace moduletest {
namespace {

// The sequence's list of outside effects, by number:
//  1 LocatePpi; 2 GetVariable "Setup"; 3 six AllocatePool; 4 GetHobList; 5 CMOS byte 0x33;
//  6 the capability register; 7 "S3RestoreDataVariable"; 8 "MrcS3RestoreVariable" with its
//  allocation; 9 straps, board window and the board mode's own "Setup" read; 10 InstallPpi;
//  11 the SMX reset check.
std::vector<int> SequenceItems(const Json& report) {
  std::vector<int> items;
  int locates = 0, allocations = 0, setupReads = 0;
  bool installed = false;
  for (const Json& event : report["trace"]) {
    const std::string& name = event["event"];
    uint32_t address = event.value("address", 0u);
    int item = 0;
    if (installed) {
      item = 11;
    } else if (name == "LocatePpi") {
      item = ++locates == 1 ? 1 : 9;
    } else if (name == "GetVariable") {
      const std::string& variable = event["name"];
      item = variable == "Setup"                   ? (++setupReads == 1 ? 2 : 9)
             : variable == "S3RestoreDataVariable" ? 7
                                                   : 8;
    } else if (name == "AllocatePool") {
      item = ++allocations <= 6 ? 3 : 8;
    } else if (name == "GetHobList") {
      item = 4;
    } else if (name == "IoWrite" || (name == "IoRead" && event["port"] == 0x73)) {
      item = 5;
    } else if (name == "MmioRead" && address == 0xE00000E4u) {
      item = 6;
    } else if (name == "IoRead" || (address >= 0xFF708100u && address < 0xFF708300u)) {
      item = 9;
    } else if (name == "InstallPpi") {
      item = 10;
      installed = true;
    }
    EXPECT_NE(item, 0) << "an effect outside the sequence: " << event.dump();
    items.push_back(item);
  }
  return items;
}

TEST(StartUpSequence, EffectsFollowTheSequenceOnEveryBoard) {
  for (const char* name : {"default.json", "every-path.json"}) {
    SCOPED_TRACE(name);
    Json report = Boot(LoadScenario(name));
    EXPECT_EQ(report["status"], 0);
    std::vector<int> items = SequenceItems(report);
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
    for (int item : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
      EXPECT_NE(std::find(items.begin(), items.end(), item), items.end()) << "item " << item;
    }
  }
}

// What every board's boot begins with, up to the size probe of "MrcS3RestoreVariable": the
// variable service, "Setup", the six policy allocations, the HOB list, the CMOS flag cleared,
// the capability register, and the two S3 variables.
std::vector<std::string> CommonStart() {
  return {
      "LocatePpi guid=" + kVariablePpiGuid + " instance=0 status=0x0",
      "GetVariable data=true guid=" + kSetupGuid +
          " name=Setup size=900 "
          "status=0x0",
      "AllocatePool size=23 status=0x0",
      "AllocatePool size=46 status=0x0",
      "AllocatePool size=9 status=0x0",
      "AllocatePool size=79 status=0x0",
      "AllocatePool size=100 status=0x0",
      "AllocatePool size=12 status=0x0",
      "GetHobList status=0x0",
      "IoWrite port=0x72 value=0x33 width=8",
      "IoRead port=0x73 value=0x1 width=8",
      "IoWrite port=0x72 value=0x33 width=8",
      "IoWrite port=0x73 value=0x0 width=8",
      "MmioRead address=0xE00000E4 value=0x5 width=32",
      "GetVariable data=true guid=" + kS3Guid +
          " "
          "name=S3RestoreDataVariable size=8 status=0x0",
      "GetVariable data=false guid=" + kS3Guid +
          " "
          "name=MrcS3RestoreVariable size=0 status=" +
          testsupport::Hex(emu::kEfiBufferTooSmall),
  };
}

std::vector<std::string> Then(std::vector<std::string> start,
                              const std::vector<std::string>& rest) {
  start.insert(start.end(), rest.begin(), rest.end());
  return start;
}

// The whole trace of one boot, effect by effect. The default board takes the plain path
// (strap id 1, no SMX); the every-path board clears the CMOS flag, reads the S3 buffer, reads
// "Setup" again for the board mode, and runs the SMX check with one 1000-microsecond wait
// that enables the timer decode, then writes the MSR after the TPM reports its
// establishment.
TEST(StartUpSequence, EachBoardGivesExactlyTheseEffects) {
  struct Case {
    const char* scenario;
    std::vector<std::string> effects;
  } cases[] = {
      {"default.json",
       Then(CommonStart(),
            {"AllocatePool size=64 status=0x0",
             "GetVariable data=true guid=" + kS3Guid +
                 " "
                 "name=MrcS3RestoreVariable size=64 status=0x0",
             "IoRead port=0x50C value=0x10000 width=32", "IoRead port=0x548 value=0x0 width=32",
             "MmioWrite address=0xFF7081C5 value=0x1 width=8",
             "MmioWrite address=0xFF7081C0 value=0x1 width=8",
             "InstallPpi guid=" + kPolicyGuid + " status=0x0", "Cpuid leaf=0x1"})},
      {"every-path.json",
       Then(CommonStart(), {"AllocatePool size=300 status=0x0",
                            "GetVariable data=true guid=" + kS3Guid +
                                " "
                                "name=MrcS3RestoreVariable size=300 status=0x0",
                            "IoRead port=0x50C value=0x10000 width=32",
                            "IoRead port=0x548 value=0x1 width=32",
                            "MmioWrite address=0xFF7081C5 value=0x3 width=8",
                            "MmioRead address=0xFF708245 value=0x0 width=8",
                            "LocatePpi guid=" + kVariablePpiGuid + " instance=0 status=0x0",
                            "GetVariable data=true guid=" + kSetupGuid +
                                " name=Setup "
                                "size=900 status=0x0",
                            "MmioWrite address=0xFF7081C0 value=0x1 width=8",
                            "InstallPpi guid=" + kPolicyGuid + " status=0x0",
                            "Cpuid leaf=0x1",
                            "MmioRead address=0xE00F80A2 value=0x20 width=16",
                            "IoWrite port=0x72 value=0x3E width=8",
                            "IoRead port=0x73 value=0x4 width=8",
                            "CpuIoMemRead8 address=0xFED40000 value=0x0",
                            "MmioRead address=0xE00F8044 value=0x0 width=8",
                            "MmioRead address=0xE00F8040 value=0x1 width=32",
                            "MmioWrite address=0xE00F8040 value=0x401 width=32",
                            "MmioRead address=0xE00F8044 value=0x0 width=8",
                            "MmioWrite address=0xE00F8044 value=0x80 width=8",
                            "MmioRead address=0xE00F8040 value=0x401 width=32",
                            "CpuIoIoRead32 port=0x408 value=0x0",
                            "CpuIoIoRead32 port=0x408 value=0x400",
                            "CpuIoIoRead32 port=0x408 value=0x800",
                            "CpuIoIoRead32 port=0x408 value=0xC00",
                            "CpuIoIoRead32 port=0x408 value=0x1000",
                            "CpuIoMemRead8 address=0xFED40000 value=0x81",
                            "Wrmsr index=0x2E6 value=0x0"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Json report = Boot(LoadScenario(c.scenario));
    EXPECT_EQ(report["status"], 0);
    EXPECT_EQ(EffectLines(report), c.effects);
  }
}

}  // namespace
}  // namespace moduletest
