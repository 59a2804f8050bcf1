// The platform, memory and array blocks, byte for byte, on the built image.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "ModuleBoot.h"

namespace moduletest {
namespace {

// The expected blocks are kept as hex text, two digits per byte, and compared with the records of
// a boot of the built image. The tests start from BlocksBoard, change one input and check that
// only the bytes fed by it move. The board table's four bytes lead this block, so 11223344 comes
// first and the rest is constant.
const std::string kPlatformBlock = PlatformBlock("11223344");

// Strap 0 (flags 0, 1, 0), Setup byte n = n mod 256: 0x0600, byte 405 as u16, bytes 408 and 407.
const std::string kModeBlock =
    "0006950098"
    "000100"
    "97";

// Frequency 1600, Setup byte n = n mod 256, S3 words 0x04030201 and 0x08070605.
const std::string kMemoryBlock =
    "014006000000000000000000000000ec"
    "15000000000000000000000000000000"
    "ff0300000000000100000000ff020000"
    "0101020304000000000000000000"
    "0100"
    "030280841e00000005060708505a64";

// Setup byte n = n mod 256.
const std::string kArrayBlock =
    "feff0004060708090108080808080808"
    "08080808080808080807070707070707"
    "0707070707070707073f020200640002"
    "0f020000000000000000000000000000"
    "00000000000000000000000000020202"
    "02020202020202020202020202010000"
    "00021400";

Json BlocksBoard() {
  Json scenario = PlainBoard();
  // Order matters: tests replace entry 0 and erase entry 1. Byte 491 is set to 3 to select 1600,
  // since its pattern value, 491 mod 256 = 235, is no rate and would leave the frequency 0.
  scenario["variables"] = {
      SetupVariable({{491, 3}}),
      {{"name", "S3RestoreDataVariable"}, {"guid", kS3Guid}, {"data", "0102030405060708"}}};
  scenario["hobs"] = {{{"type", 4}, {"guid", kBoardTableGuid}, {"data", "11223344"}}};
  return scenario;
}

TEST(PolicyBlocks, HoldTheExactBytesForTheReferenceInputs) {
  Json report = Boot(BlocksBoard());
  EXPECT_EQ(report["records"]["platform"], kPlatformBlock);
  EXPECT_EQ(report["records"]["memory"], kMemoryBlock);
  EXPECT_EQ(report["records"]["array"], kArrayBlock);
}

TEST(PolicyBlocks, BoardTableBytesArePlacedUnchanged) {
  for (const char* table : {"ffffffff", "00000000", "a55a0102"}) {
    Json scenario = BlocksBoard();
    scenario["hobs"][0]["data"] = table;
    std::string platform = Boot(scenario)["records"]["platform"];
    EXPECT_EQ(platform.substr(0, 8), table);
    EXPECT_EQ(platform.substr(8), kPlatformBlock.substr(8));
  }
}

TEST(PolicyBlocks, MemoryFrequencyAndFailedS3ReadLandInTheirFieldsOnly) {
  Json fast = BlocksBoard();
  fast["variables"][0] = SetupVariable({{491, 5}});
  std::string fastMemory = Boot(fast)["records"]["memory"];
  // Hex digits 2 to 5 are bytes 1 and 2, low byte first: 5508 reads as 0x0855, or 2133.
  EXPECT_EQ(fastMemory.substr(2, 4), "5508");
  EXPECT_EQ(fastMemory.substr(6), kMemoryBlock.substr(6));

  Json noS3 = BlocksBoard();
  // With the variable absent the read fails, and both restore words must be zero.
  noS3["variables"].erase(1);
  std::string noS3Memory = Boot(noS3)["records"]["memory"];
  std::string expected = kMemoryBlock;
  // Byte offsets are doubled to index hex digits; eight digits cover one 32-bit word.
  expected.replace(0x31 * 2, 8, "00000000");
  expected.replace(0x48 * 2, 8, "00000000");
  EXPECT_EQ(noS3Memory, expected);
}

// Setup bytes outside the consumed map change nothing in any block.
TEST(PolicyBlocks, UnmappedSetupBytesChangeNothing) {
  // Byte 402 is held back too, although no block copies it here: under other straps it supplies
  // the board mode.
  const std::set<int> consumed = {277, 402, 405, 407, 408, 491, 492, 510,
                                  511, 512, 516, 518, 519, 520, 521, 831};
  const Json reference = {{"platform", kPlatformBlock},
                          {"mode", kModeBlock},
                          {"memory", kMemoryBlock},
                          {"array", kArrayBlock}};
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(20261222);
  for (int round = 0; round < 8; round++) {
    std::map<int, int> bytes = {{491, 3}};
    for (int n = 0; n < 900; n++) {
      // About a third of the unmapped bytes change per round; 491 is in the set, so its 3
      // survives.
      if (!consumed.count(n) && random() % 3 == 0) {
        bytes[n] = static_cast<int>(random() % 256);
      }
    }
    Json scenario = BlocksBoard();
    scenario["variables"][0] = SetupVariable(bytes);
    Json records = Boot(scenario)["records"];
    for (const char* block : {"platform", "mode", "memory", "array"}) {
      EXPECT_EQ(records[block], reference[block]) << "round " << round << ": " << block;
    }
  }
}

}  // namespace
}  // namespace moduletest
