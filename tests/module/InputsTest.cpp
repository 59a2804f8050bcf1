// The inputs on the built image: the memory-frequency choice, the board-table HOB walk and
// the two S3 variables.
#include <gtest/gtest.h>

#include <cstring>

#include "ModuleBoot.h"
#include "image/Guid.h"

namespace moduletest {
namespace {

// The address at which the boot reads the host bridge register that the scenario sets, used to
// pick this read out of the other memory accesses.
constexpr uint32_t kCapabilityAddress = 0xE00000E4u;

// The frequency is a little-endian u16 at offset 1 of the memory block: 2133 is 0x0855, stored as
// 55 08.
int MemoryFrequency(const Json& report) {
  std::vector<uint8_t> memory = Unhex(report["records"]["memory"]);
  return memory[1] | memory[2] << 8;
}

// The board table is the first four bytes of the platform block, which are eight hex digits in the
// report.
std::string BoardTable(const Json& report) {
  return report["records"]["platform"].get<std::string>().substr(0, 8);
}

// With choice 0 the low four bits of the register decide: 4 to 7 give 1867, 1600, 1333 and 1067,
// the values tried from 8 up give 2133, and 0 to 3 give 0. The upper bits do not count, so
// 0xFFFFFFF7 acts as 7. A nonzero choice replaces that result: 1 to 5 run from 1067 up to 2133,
// and the larger values tried give 0.
TEST(MemoryFrequency, FollowsTheCapabilityRegisterAndTheSetupChoice) {
  struct Case {
    uint32_t capability;
    int choice;
    int frequency;
  } cases[] = {
      {0x00000004, 0, 1867}, {0x00000005, 0, 1600}, {0x00000006, 0, 1333}, {0x00000007, 0, 1067},
      {0x00000008, 0, 2133}, {0x0000000C, 0, 2133}, {0x0000000F, 0, 2133}, {0x00000000, 0, 0},
      {0x00000001, 0, 0},    {0x00000002, 0, 0},    {0x00000003, 0, 0},    {0xFFFFFFF7, 0, 1067},
      {0xFFFFFFFF, 0, 2133}, {0x00000007, 5, 2133}, {0x00000000, 1, 1067}, {0x00000000, 2, 1333},
      {0x00000000, 3, 1600}, {0x00000000, 4, 1867}, {0x0000000F, 1, 1067}, {0x00000008, 6, 0},
      {0x00000004, 255, 0},  {0x00000006, 100, 0},
  };
  for (const Case& c : cases) {
    Json scenario = PlainBoard();
    // Setup byte 491 carries the choice. It has to be set even for choice 0, because the default
    // pattern would put 491 mod 256 = 235 there.
    scenario["variables"] = {SetupVariable({{491, c.choice}})};
    scenario["pci"] = {
        testsupport::PciRegister(testsupport::kHostBridge, CAPABILITY_REGISTER, 32, c.capability)};
    Json report = Boot(scenario);
    SCOPED_TRACE(::testing::Message() << "capability " << std::hex << c.capability << " choice "
                                      << std::dec << c.choice);
    EXPECT_EQ(MemoryFrequency(report), c.frequency);
    int reads = 0;
    for (const Json& read : Events(report, "MmioRead")) {
      if (read["address"] == kCapabilityAddress) {
        reads++;
        EXPECT_EQ(read["width"], 32);
        EXPECT_EQ(read["value"], c.capability);
      }
    }
    // The register is read exactly once in each case, also when a nonzero choice means its value
    // does not affect the result.
    EXPECT_EQ(reads, 1);
  }
}

// The capability value of bits 3:0 (bit 3 gives 2133; else bits 2:0 of 4, 5, 6, 7 give 1867,
// 1600, 1333, 1067 and the others 0) and the frequency of each Setup byte 491 (0 the
// capability value; 1 to 5 the rates 1067 to 2133; 6 to 255 none).
int CapabilityValue(uint32_t reg) {
  if (reg & 0x8) return 2133;
  switch (reg & 0x7) {
    case 4:
      return 1867;
    case 5:
      return 1600;
    case 6:
      return 1333;
    case 7:
      return 1067;
  }
  return 0;
}

int ChosenFrequency(int choice, uint32_t reg) {
  static const int kRates[] = {1067, 1333, 1600, 1867, 2133};
  if (choice == 0) return CapabilityValue(reg);
  return choice <= 5 ? kRates[choice - 1] : 0;
}

// Every value of bits 3:0 of the capability register, with bits 31:4 clear and set, at
// choice 0; then every choice at two capability values (1067 and 2133).
TEST(MemoryFrequency, EveryCapabilityPatternAndEveryChoice) {
  std::vector<std::pair<uint32_t, int>> cases;
  for (uint32_t low = 0; low < 16; low++) {
    cases.push_back({low, 0});
    cases.push_back({0xFFFFFFF0u | low, 0});
  }
  for (uint32_t reg : {0x00000007u, 0x0000000Du}) {
    for (int choice = 0; choice < 256; choice++) cases.push_back({reg, choice});
  }
  for (auto [reg, choice] : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "capability " << testsupport::Hex(reg) << " choice " << choice);
    Json scenario = PlainBoard();
    scenario["variables"] = {SetupVariable({{491, choice}})};
    scenario["pci"] = {
        testsupport::PciRegister(testsupport::kHostBridge, CAPABILITY_REGISTER, 32, reg)};
    EXPECT_EQ(MemoryFrequency(Boot(scenario)), ChosenFrequency(choice, reg));
  }
}

// Each case gives the boot a HOB list and checks which four bytes end up as the board table. HOBs
// that must not match carry 99999999, so a wrong match shows in the result. The near-miss names
// differ in one byte each, at the start, in the middle and at the end, to catch a comparison that
// skips part of the 16 bytes.
TEST(BoardTableHob, TheFirstWellFormedMatchWins) {
  const Json handoff = {{"type", 1}, {"length", 56}};
  const Json board = {{"type", 4}, {"guid", kBoardTableGuid}, {"data", "11223344"}};
  const Json second = {{"type", 4}, {"guid", kBoardTableGuid}, {"data", "55667788"}};
  const Json lastByteDiffers = {
      {"type", 4}, {"guid", "D9A0B452-F7F7-4EBA-8A0F-4410442D3B64"}, {"data", "99999999"}};
  // The first field of a GUID is stored little-endian, so changing D9A0B452 to D9A0B453 alters
  // byte 0 of the name in memory.
  const Json firstByteDiffers = {
      {"type", 4}, {"guid", "D9A0B453-F7F7-4EBA-8A0F-4410442D3B63"}, {"data", "99999999"}};
  // Bytes 4 to 7 are the first half's upper four: a half compared as 32 bits would miss them.
  const Json middleBytesDiffer = {
      {"type", 4}, {"guid", "D9A0B452-F7F8-4EBA-8A0F-4410442D3B63"}, {"data", "99999999"}};
  const Json otherName = {
      {"type", 4}, {"guid", "11111111-2222-3333-4444-555555555555"}, {"data", "99999999"}};
  // A resource HOB whose bytes 0x08 to 0x17 happen to hold the board-table name.
  const Json notGuidType = {{"type", 3}, {"data", "52B4A0D9F7F7BA4E8A0F4410442D3B63aabbccdd"}};
  struct Case {
    const char* name;
    Json hobs;  // or the raw list's bytes in hex
    // The expected table in hex, zero where nothing was copied. A matching HOB with fewer than
    // four data bytes fills what it has, so one byte 11 gives 11000000. A match without data still
    // ends the search, and the second match after it is not used. A length below 8 ends the walk,
    // because the header alone takes 8 bytes and a length of 0 would never advance.
    std::string table;
  } cases[] = {
      {"after the handoff table", {handoff, board}, "11223344"},
      {"first of two matches", {board, second}, "11223344"},
      {"name differs in its last byte", {lastByteDiffers, second}, "55667788"},
      {"name differs in its first byte", {firstByteDiffers, second}, "55667788"},
      {"name differs in its byte 4", {middleBytesDiffer, second}, "55667788"},
      {"another GUID HOB first", {otherName, second}, "55667788"},
      {"other type with matching bytes", {notGuidType, second}, "55667788"},
      {"no matching HOB", {handoff, lastByteDiffers}, "00000000"},
      {"empty list", Json::array(), "00000000"},
      {"0 data bytes, before another match",
       {{{"type", 4}, {"guid", kBoardTableGuid}, {"data", ""}, {"length", 24}}, second},
       "00000000"},
      {"1 data byte",
       {{{"type", 4}, {"guid", kBoardTableGuid}, {"data", "11"}, {"length", 25}}},
       "11000000"},
      {"3 data bytes",
       {{{"type", 4}, {"guid", kBoardTableGuid}, {"data", "112233"}, {"length", 27}}},
       "11223300"},
      {"GUID HOB too short for its name",
       {{{"type", 4}, {"guid", kBoardTableGuid}, {"length", 16}}, second},
       "55667788"},
      {"length 0 ends the walk", {{{"type", 1}, {"length", 0}}, board}, "00000000"},
      {"length 4 ends the walk", {{{"type", 1}, {"length", 4}}, board}, "00000000"},
      // Raw bytes: a HOB of length 4 whose next 4 bytes read as another such header, then the
      // board table at offset 8; a walk that stepped over short HOBs would reach it.
      {"length 4 ends the walk before a table it would reach",
       "01000400"
       "01000400"
       "04002000"
       "00000000"
       "52B4A0D9F7F7BA4E8A0F4410442D3B63"
       "11223344"
       "00000000"
       "FFFF0800"
       "00000000",
       "00000000"},
      {"length 8 is skipped", {{{"type", 1}, {"length", 8}}, board}, "11223344"},
      {"after an end-of-list HOB", {{{"type", 0xFFFF}}, board}, "00000000"},
      // 0xFFFE is the unused type, not the end of the list.
      {"after an unused HOB", {{{"type", 0xFFFE}, {"length", 8}}, board}, "11223344"},
  };
  for (const Case& c : cases) {
    Json scenario = PlainBoard();
    // A string goes in as raw list bytes, which allows lists that the structured form could not
    // express; anything else is a list of HOB descriptions.
    scenario[c.hobs.is_string() ? "raw_hob_list" : "hobs"] = c.hobs;
    Json report = Boot(scenario);
    EXPECT_EQ(BoardTable(report), c.table) << c.name;
  }
}

// The common 8-byte HOB header: type and length as little-endian u16, then four reserved bytes.
// The length counts the header itself, so 8 is a HOB without payload.
std::vector<uint8_t> HobHeader(uint16_t type, uint16_t length) {
  return {static_cast<uint8_t>(type),
          static_cast<uint8_t>(type >> 8),
          static_cast<uint8_t>(length),
          static_cast<uint8_t>(length >> 8),
          0,
          0,
          0,
          0};
}

// The two arguments must be different vectors, because insert does not accept iterators into the
// container it is changing.
void Append(std::vector<uint8_t>& list, const std::vector<uint8_t>& bytes) {
  list.insert(list.end(), bytes.begin(), bytes.end());
}

// Returns the name as it lies in a HOB, in memory order: the GUID that starts with D9A0B452 begins
// with the bytes 52 B4 A0 D9. Copying the structure gives this order on a little-endian host.
std::vector<uint8_t> BoardTableName() {
  // The copy below takes 16 bytes straight from the structure, so padding in it would corrupt the
  // name.
  static_assert(sizeof(image::Guid) == 16);
  const image::Guid guid = *image::ParseGuid(kBoardTableGuid);
  std::vector<uint8_t> name(16);
  std::memcpy(name.data(), &guid, name.size());
  return name;
}

// The board-table HOB with the given four data bytes, then the end of the list.
std::vector<uint8_t> BoardTableAndEnd(const std::vector<uint8_t>& table) {
  // 28 is 8 bytes of header, 16 of name and 4 of table. A table of another size would make the
  // length wrong and misplace the end marker.
  std::vector<uint8_t> list = HobHeader(4, 28);
  Append(list, BoardTableName());
  Append(list, table);
  Append(list, HobHeader(0xFFFF, 8));
  return list;
}

// A GUID-extension HOB of `length` (8 to 23) bytes holds only the first length - 8 bytes of
// its name, which start as the board table's. Where the name's rest gives the next HOB a
// length that fits the list, that next HOB starts with the rest and carries A5 bytes where a
// table would lie: a walk that read the name past the HOB's end would take A5A5A5A5.
std::vector<uint8_t> ShortGuidHobBeforeTheTable(uint16_t length) {
  const std::vector<uint8_t> name = BoardTableName();
  // The header takes 8 of the bytes, the name gets the rest: length 14 holds 6 name bytes and
  // leaves 10 for the next HOB to start with.
  size_t held = length - 8u;
  std::vector<uint8_t> list = HobHeader(4, length);
  list.insert(list.end(), name.begin(), name.begin() + held);

  std::vector<uint8_t> next(name.begin() + held, name.end());
  size_t fromName = next.size();
  // The next HOB's type and length fill its first four bytes, so a shorter rest of the name is
  // padded before the length is read from it.
  next.resize(std::max<size_t>(fromName, 4), 0);
  if (fromName <= 2) {
    next[2] = 32;  // the next HOB's length lies past the name: ours to choose
  }
  uint16_t nextLength = next[2] | next[3] << 8;
  // The length comes from the name's own bytes and may be too large for the list. For a HOB of 14
  // bytes it is 0x0F8A and the next HOB is built. For one of 8 bytes it is 0xD9A0, so this HOB is
  // left out and the real table follows at once.
  if (nextLength <= 0x6000) {
    // The lengths that get here are 32 or more, longer than the name's rest, so this always grows
    // the vector and keeps the name bytes at its front.
    next.resize(nextLength, 0xA5);
    Append(list, next);
  }
  Append(list, BoardTableAndEnd({0x55, 0x66, 0x77, 0x88}));
  return list;
}

TEST(BoardTableHob, AGuidHobIsComparedOnlyWithinItsLength) {
  // 24 bytes is the first length that holds the header and the whole name, so the loop covers each
  // length at which the name is cut short.
  for (uint16_t length = 8; length < 24; length++) {
    Json scenario = PlainBoard();
    scenario["raw_hob_list"] = testsupport::HexBytes(ShortGuidHobBeforeTheTable(length));
    EXPECT_EQ(BoardTable(Boot(scenario)), "55667788") << "GUID HOB of " << length << " bytes";
  }
}

// HOBs of 256 bytes and more are stepped over by their whole 16-bit length. The first holds
// a board-table HOB at its offset 8, where a length read as 8 bits would lead.
TEST(BoardTableHob, LongHobsAreSteppedOverWhole) {
  // Read as 8 bits, 0x0108 becomes 8 and leads to the inner table DEADBEEF, while 0x0200 and
  // 0x1000 become 0 and would end the walk. In each case the result would differ from 11223344.
  for (uint16_t length : {0x0108, 0x0200, 0x1000}) {
    std::vector<uint8_t> list = HobHeader(3, length);
    Append(list, BoardTableAndEnd({0xDE, 0xAD, 0xBE, 0xEF}));
    // The header and the inner list take 8 + 28 + 8 = 44 bytes, less than the smallest length
    // used, so resizing pads the HOB with zeros and cuts nothing off.
    list.resize(length, 0);
    Append(list, BoardTableAndEnd({0x11, 0x22, 0x33, 0x44}));
    Json scenario = PlainBoard();
    scenario["raw_hob_list"] = testsupport::HexBytes(list);
    EXPECT_EQ(BoardTable(Boot(scenario)), "11223344") << "HOB of " << length << " bytes";
  }
}

// Board-table HOBs whose data is 255, 256, 257 and 4000 bytes long, alone and after a GUID HOB
// of another name with as much data: the table is the first four data bytes whatever the
// length (a data length kept in 8 bits would read 256 as 0, 257 as 1).
TEST(BoardTableHob, DataOfEveryLengthClass) {
  for (int size : {255, 256, 257, 4000}) {
    const std::string data = "11223344" + std::string(2 * (size - 4), 'A');
    const Json board = {
        {"type", 4}, {"guid", kBoardTableGuid}, {"data", data}, {"length", 24 + size}};
    const Json other = {{"type", 4},
                        {"guid", "11111111-2222-3333-4444-555555555555"},
                        {"data", "99999999" + std::string(2 * (size - 4), 'B')},
                        {"length", 24 + size}};
    for (const Json& hobs : {Json::array({board}), Json::array({other, board})}) {
      SCOPED_TRACE(::testing::Message() << size << " data bytes, " << hobs.size() << " HOBs");
      Json scenario = PlainBoard();
      scenario["hobs"] = hobs;
      EXPECT_EQ(BoardTable(Boot(scenario)), "11223344");
    }
  }
}

// The walk needs both a status that is no error and a list pointer. The four boots try an error, a
// warning, success without a list and an error with a list; only the warning yields the table.
TEST(BoardTableHob, AFailedGetHobListSkipsTheWalk) {
  Json scenario = PlainBoard();
  scenario["hobs"] = {{{"type", 4}, {"guid", kBoardTableGuid}, {"data", "11223344"}}};
  scenario["hob_list_status"] = emu::kEfiNotFound;
  EXPECT_EQ(BoardTable(Boot(scenario)), "00000000");
  scenario["hob_list_status"] = 0x00000004u;  // a warning still delivers the list
  EXPECT_EQ(BoardTable(Boot(scenario)), "11223344");
  scenario.erase("hob_list_status");  // success claimed, no list delivered
  scenario["faults"] = {Fault("GetHobList", 1, 0)};
  EXPECT_EQ(BoardTable(Boot(scenario)), "00000000");
  scenario["faults"] = {FaultAfterWork("GetHobList", 1, emu::kEfiNotFound)};  // list delivered
  EXPECT_EQ(BoardTable(Boot(scenario)), "00000000");
}

Json S3Variable(const std::string& name, const Json& content) {
  Json variable = {{"name", name}, {"guid", kS3Guid}};
  // Merges the content's keys into the variable: either "data" with literal bytes, or "size" with
  // a "pattern" to fill it.
  variable.update(content);
  return variable;
}

// The first four bytes of the variable go to offset 0x31 of the memory block and the last four to
// 0x48. A short variable counts for what it delivers, so 01 02 03 gives 01020300 and a zero high
// word. Nine bytes do not fit the 8-byte request and give zeros. Unlike the first Setup read, an
// error here discards data that was already written.
TEST(S3RestoreData, EightBytesBecomeTheLowAndHighWords) {
  struct Case {
    const char* name;
    Json variables;
    // GetVariable call 2 is the read of S3RestoreDataVariable, right after Setup.
    std::vector<Json> faults;
    std::string low;
    std::string high;
  } cases[] = {
      {"01..08",
       {S3Variable("S3RestoreDataVariable", {{"data", "0102030405060708"}})},
       {},
       "01020304",
       "05060708"},
      {"absent", Json::array(), {}, "00000000", "00000000"},
      {"9 bytes",
       {S3Variable("S3RestoreDataVariable", {{"data", "010203040506070809"}})},
       {},
       "00000000",
       "00000000"},
      {"3 bytes",
       {S3Variable("S3RestoreDataVariable", {{"data", "010203"}})},
       {},
       "01020300",
       "00000000"},
      {"failed read",
       {S3Variable("S3RestoreDataVariable", {{"data", "0102030405060708"}})},
       {Fault("GetVariable", 2, 0x80000007u)},
       "00000000",
       "00000000"},
      {"warning counts as success",
       {S3Variable("S3RestoreDataVariable", {{"data", "0102030405060708"}})},
       {Fault("GetVariable", 2, 0x00000002u)},
       "01020304",
       "05060708"},
      {"data written, then an error",
       {S3Variable("S3RestoreDataVariable", {{"data", "0102030405060708"}})},
       {FaultAfterWork("GetVariable", 2, 0x80000007u)},
       "00000000",
       "00000000"},
  };
  for (const Case& c : cases) {
    Json scenario = PlainBoard();
    for (const Json& variable : c.variables) {
      // Added to the variables already present, so Setup is still delivered and the order of the
      // reads stays the same.
      scenario["variables"].push_back(variable);
    }
    scenario["faults"] = c.faults;
    Json report = Boot(scenario);
    std::string memory = report["records"]["memory"];
    // The record is hex text, so a byte offset is doubled and four bytes take eight characters.
    EXPECT_EQ(memory.substr(0x31 * 2, 8), c.low) << c.name;
    EXPECT_EQ(memory.substr(0x48 * 2, 8), c.high) << c.name;
    std::vector<Json> reads = Events(report, "GetVariable");
    ASSERT_GE(reads.size(), 2u) << c.name;
    EXPECT_EQ(reads[1]["name"], "S3RestoreDataVariable");
    EXPECT_EQ(reads[1]["size"], 8);
  }
}

// The variable is fetched in two steps. A probe with size 0 fails with EFI_BUFFER_TOO_SMALL and
// reports the real size, 300; a buffer of that size is then allocated, filled by a second read and
// linked from the header.
TEST(MrcS3Restore, TheVariableIsHandedOnInAPoolBufferOfItsSize) {
  Json scenario = PlainBoard();
  scenario["variables"].push_back(
      S3Variable("MrcS3RestoreVariable", {{"size", 300}, {"pattern", "index"}}));
  Json report = Boot(scenario);
  std::vector<Json> allocations = Events(report, "AllocatePool");
  // Six allocations belong to the policy, so the S3 buffer is the seventh, at index 6.
  ASSERT_EQ(allocations.size(), 7u);
  EXPECT_EQ(allocations[6]["size"], 300);

  std::vector<Json> reads = Events(report, "GetVariable");
  // The reads are Setup, S3RestoreDataVariable, then the probe at index 2 and the real read at
  // index 3.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[2]["name"], "MrcS3RestoreVariable");
  EXPECT_EQ(reads[2]["size"], 0);
  EXPECT_EQ(reads[2]["data"], false);
  EXPECT_EQ(reads[2]["status"], emu::kEfiBufferTooSmall);
  EXPECT_EQ(reads[3]["size"], 300);
  EXPECT_EQ(reads[3]["data"], true);

  std::vector<uint8_t> buffer = Unhex(report["records"]["s3_buffer"]);
  ASSERT_EQ(buffer.size(), 300u);
  for (size_t n = 0; n < buffer.size(); n++) {
    // The index pattern makes each byte depend on its position, so a shifted or partly copied
    // buffer is caught; byte 299, for example, is 299 - 256 = 43.
    ASSERT_EQ(buffer[n], n % 256) << n;
  }
  std::vector<uint8_t> header = Unhex(report["records"]["header"]);
  // The pointer is unaligned at 0x11. It is nonzero as soon as one of its four bytes is, so
  // combining them is enough.
  EXPECT_NE(header[0x11] | header[0x12] | header[0x13] | header[0x14], 0);
}

// The buffer survives a second read that answers a warning, or one that claims success and
// delivers nothing: then it is zero to its last byte, whatever its size's remainder by 4.
TEST(MrcS3Restore, TheBufferIsKeptWhenTheSecondReadIsNoError) {
  struct Case {
    const char* name;
    // 301, 302 and 303 leave remainders 1, 2 and 3 when divided by 4. A fill that worked in whole
    // 32-bit words would miss the last bytes.
    int size;
    Json fault;
    bool delivered;
  } cases[] = {
      {"second read answers a warning", 300, Fault("GetVariable", 4, 0x00000001u), true},
      {"301 bytes, nothing delivered", 301, Fault("GetVariable", 4, 0), false},
      {"302 bytes, nothing delivered", 302, Fault("GetVariable", 4, 0), false},
      {"303 bytes, nothing delivered", 303, Fault("GetVariable", 4, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json scenario = PlainBoard();
    scenario["variables"].push_back(
        S3Variable("MrcS3RestoreVariable", {{"size", c.size}, {"pattern", 0x5A}}));
    scenario["faults"] = {c.fault};
    Json report = Boot(scenario);
    // The record is null when the header points to no buffer, so this stops the case before the
    // hex is decoded.
    ASSERT_TRUE(report["records"]["s3_buffer"].is_string());
    std::vector<uint8_t> buffer = Unhex(report["records"]["s3_buffer"]);
    // Where nothing is delivered the expected bytes are zero, which shows that the buffer was
    // cleared before the read and exposes no stale pool contents.
    EXPECT_EQ(buffer, std::vector<uint8_t>(c.size, c.delivered ? 0x5A : 0x00));
  }
}

// A buffer is requested when the probe answers EFI_BUFFER_TOO_SMALL together with a nonzero size.
// Success, a warning, another error or a size left at 0 stops there. After that, a failed
// allocation or a failed second read still leaves the header without a buffer.
TEST(MrcS3Restore, NoBufferUnlessTheProbeReportsASize) {
  struct Case {
    const char* name;
    Json variable;
    std::vector<Json> faults;
    // This tells how far the attempt got: 6 means that the probe led to no request, 7 that the
    // buffer was requested and then given up.
    size_t allocations;
  } cases[] = {
      {"absent", nullptr, {}, 6},
      {"empty variable: the probe succeeds",
       S3Variable("MrcS3RestoreVariable", {{"data", ""}}),
       {},
       6},
      {"EFI_BUFFER_TOO_SMALL with size 0",
       S3Variable("MrcS3RestoreVariable", {{"size", 300}, {"pattern", "index"}}),
       {Fault("GetVariable", 3, emu::kEfiBufferTooSmall)},
       6},
      {"probe answers a warning",
       S3Variable("MrcS3RestoreVariable", {{"size", 300}, {"pattern", "index"}}),
       {Fault("GetVariable", 3, 0x00000001u)},
       6},
      {"probe writes the size but answers another error",
       S3Variable("MrcS3RestoreVariable", {{"size", 300}, {"pattern", "index"}}),
       {FaultAfterWork("GetVariable", 3, 0x80000007u)},
       6},
      {"allocation fails",
       S3Variable("MrcS3RestoreVariable", {{"size", 300}, {"pattern", "index"}}),
       {Fault("AllocatePool", 7, emu::kEfiOutOfResources)},
       7},
      {"allocation delivers a buffer but answers an error",
       S3Variable("MrcS3RestoreVariable", {{"size", 300}, {"pattern", "index"}}),
       {FaultAfterWork("AllocatePool", 7, emu::kEfiOutOfResources)},
       7},
      {"second read fails",
       S3Variable("MrcS3RestoreVariable", {{"size", 300}, {"pattern", "index"}}),
       {Fault("GetVariable", 4, 0x80000007u)},
       7},
  };
  for (const Case& c : cases) {
    Json scenario = PlainBoard();
    if (!c.variable.is_null()) {
      scenario["variables"].push_back(c.variable);
    }
    scenario["faults"] = c.faults;
    Json report = Boot(scenario);
    EXPECT_EQ(Events(report, "AllocatePool").size(), c.allocations) << c.name;
    EXPECT_TRUE(report["records"]["s3_buffer"].is_null()) << c.name;
    // The pointer at 0x11 must be zero even in the case where a buffer was allocated and the read
    // into it failed, or the consumer would take unfilled memory for restore data.
    EXPECT_EQ(report["records"]["header"].get<std::string>().substr(0x11 * 2, 8), "00000000")
        << c.name;
    // Missing S3 data is not an error of the boot: the status stays 0 even when the seventh
    // allocation fails, unlike a failure of the first six.
    EXPECT_EQ(report["status"], 0) << c.name;
  }
}

}  // namespace
}  // namespace moduletest
