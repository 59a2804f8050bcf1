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
    Json report = Boot(LoadScenario(name));
    SCOPED_TRACE(name);
    EXPECT_EQ(report["violations"], Json::array());
    EXPECT_EQ(report["status"], 0);
    std::vector<int> items = SequenceItems(report);
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
    for (int item : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
      EXPECT_NE(std::find(items.begin(), items.end(), item), items.end()) << "item " << item;
    }
  }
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
       {"LocatePpi guid=3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA instance=0 status=0",
        "GetVariable data=true guid=A04A27F4-DF00-4D42-B552-39511302113D name=Setup size=900 "
        "status=0",
        "AllocatePool size=23 status=0",
        "AllocatePool size=46 status=0",
        "AllocatePool size=9 status=0",
        "AllocatePool size=79 status=0",
        "AllocatePool size=100 status=0",
        "AllocatePool size=12 status=0",
        "GetHobList status=0",
        "IoWrite port=114 value=51 width=8",
        "IoRead port=115 value=1 width=8",
        "IoWrite port=114 value=51 width=8",
        "IoWrite port=115 value=0 width=8",
        "MmioRead address=3758096612 value=5 width=32",
        "GetVariable data=true guid=14EF381C-9721-434E-BE09-192AB97E781F "
        "name=S3RestoreDataVariable size=8 status=0",
        "GetVariable data=false guid=14EF381C-9721-434E-BE09-192AB97E781F "
        "name=MrcS3RestoreVariable size=0 status=2147483653",
        "AllocatePool size=64 status=0",
        "GetVariable data=true guid=14EF381C-9721-434E-BE09-192AB97E781F name=MrcS3RestoreVariable "
        "size=64 status=0",
        "IoRead port=1292 value=65536 width=32",
        "IoRead port=1352 value=0 width=32",
        "MmioWrite address=4285563333 value=1 width=8",
        "MmioWrite address=4285563328 value=1 width=8",
        "InstallPpi guid=150CE416-EE63-46B6-8BA3-7322BBE04637 status=0",
        "Cpuid leaf=1"

       }},
      {"every-path.json",
       {"LocatePpi guid=3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA instance=0 status=0",
        "GetVariable data=true guid=A04A27F4-DF00-4D42-B552-39511302113D name=Setup size=900 "
        "status=0",
        "AllocatePool size=23 status=0",
        "AllocatePool size=46 status=0",
        "AllocatePool size=9 status=0",
        "AllocatePool size=79 status=0",
        "AllocatePool size=100 status=0",
        "AllocatePool size=12 status=0",
        "GetHobList status=0",
        "IoWrite port=114 value=51 width=8",
        "IoRead port=115 value=1 width=8",
        "IoWrite port=114 value=51 width=8",
        "IoWrite port=115 value=0 width=8",
        "MmioRead address=3758096612 value=5 width=32",
        "GetVariable data=true guid=14EF381C-9721-434E-BE09-192AB97E781F "
        "name=S3RestoreDataVariable size=8 status=0",
        "GetVariable data=false guid=14EF381C-9721-434E-BE09-192AB97E781F "
        "name=MrcS3RestoreVariable size=0 status=2147483653",
        "AllocatePool size=300 status=0",
        "GetVariable data=true guid=14EF381C-9721-434E-BE09-192AB97E781F name=MrcS3RestoreVariable "
        "size=300 status=0",
        "IoRead port=1292 value=65536 width=32",
        "IoRead port=1352 value=1 width=32",
        "MmioWrite address=4285563333 value=3 width=8",
        "MmioRead address=4285563461 value=0 width=8",
        "LocatePpi guid=3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA instance=0 status=0",
        "GetVariable data=true guid=A04A27F4-DF00-4D42-B552-39511302113D name=Setup size=900 "
        "status=0",
        "MmioWrite address=4285563328 value=1 width=8",
        "InstallPpi guid=150CE416-EE63-46B6-8BA3-7322BBE04637 status=0",
        "Cpuid leaf=1",
        "MmioRead address=3759112354 value=32 width=16",
        "IoWrite port=114 value=62 width=8",
        "IoRead port=115 value=4 width=8",
        "CpuIoMemRead8 address=4275306496 value=0",
        "MmioRead address=3759112260 value=0 width=8",
        "MmioRead address=3759112256 value=1 width=32",
        "MmioWrite address=3759112256 value=1025 width=32",
        "MmioRead address=3759112260 value=0 width=8",
        "MmioWrite address=3759112260 value=128 width=8",
        "MmioRead address=3759112256 value=1025 width=32",
        "CpuIoIoRead32 port=1032 value=0",
        "CpuIoIoRead32 port=1032 value=1024",
        "CpuIoIoRead32 port=1032 value=2048",
        "CpuIoIoRead32 port=1032 value=3072",
        "CpuIoIoRead32 port=1032 value=4096",
        "CpuIoMemRead8 address=4275306496 value=129",
        "Wrmsr index=742 value=0"}},
  };
  for (const Case& c : cases) {
    Json report = Boot(LoadScenario(c.scenario));
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(report["violations"], Json::array());
    EXPECT_EQ(report["status"], 0);
    EXPECT_EQ(EffectLines(report), c.effects);
  }
}

}  // namespace
}  // namespace moduletest
