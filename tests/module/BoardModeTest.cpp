// Board-mode selection, its report to the board window and the mode block, on the built
// image.
#include <gtest/gtest.h>

#include "ModuleBoot.h"

namespace moduletest {
namespace {

// Writes are logged by their offset from this base, so a write to 0xFF7081C5 becomes "W C5". The
// window is 256 bytes long and ends where the read window begins, so no address falls into both.
constexpr uint32_t kWriteWindow = 0xFF708100u;
constexpr uint32_t kReadWindow = 0xFF708200u;

// The board-window accesses of a boot, in order: "W C5=01", "R 45=00".
std::vector<std::string> WindowTraffic(const Json& report) {
  std::vector<std::string> traffic;
  char line[32];
  for (const Json& event : report["trace"]) {
    // An event without an address counts as address 0, which lies below both windows, so the tests
    // below pass over it.
    uint32_t address = event.value("address", 0u);
    // The upper bound keeps the offset below 256, so two hex digits hold it and the strings
    // compare exactly with the tables below.
    if (event["event"] == "MmioWrite" && address >= kWriteWindow && address < kWriteWindow + 256) {
      snprintf(line, sizeof line, "W %02X=%02X", address - kWriteWindow, event["value"].get<int>());
      traffic.push_back(line);
    }
    if (event["event"] == "MmioRead" && address >= kReadWindow && address < kReadWindow + 256) {
      snprintf(line, sizeof line, "R %02X=%02X", address - kReadWindow, event["value"].get<int>());
      traffic.push_back(line);
    }
  }
  return traffic;
}

// Each case boots the image with its own GPIO levels, window value and variables, then checks the
// same decision three ways: the ordered window traffic, the mode block and the number of Setup
// reads. Straps 0 and 1 are final. Straps 2 and 3 go on to read window offset 0x45, where 4 means
// mode 0 and the other values tried here (0 and 5) hand the choice to Setup byte 402.
TEST(BoardMode, StrapsWindowAndSetupChooseTheMode) {
  // Mode block with Setup byte n = n mod 256: 0x0600, byte 405 (0x95) as u16, byte 408
  // (0x98), the three flags, byte 407 (0x97).
  auto block = [](const char* flags) { return std::string("00069500") + "98" + flags + "97"; };
  struct Case {
    const char* name;
    // In these cases GPIO 16 is the strap's low bit and GPIO 64 its high bit: {16, 64} gives strap
    // 3, reported as "W C5=03". GPIO 17 and 65 are their neighbours and must not change the
    // result.
    std::vector<int> gpioHigh;
    int window45;
    // An object or array here replaces the scenario's whole variable list, so the first read sees
    // it too. That is why the cases with a missing or oversized Setup also expect zeros from bytes
    // 405, 407 and 408.
    Json setupForMode;  // the second "Setup" read; null: same as the first
    // GetVariable call 4 is the second Setup read, after Setup, S3RestoreDataVariable and the
    // MrcS3RestoreVariable probe. LocatePpi call 2 is the lookup made for that read. If either one
    // fails, the expected mode is 4.
    std::vector<Json> faults;
    std::vector<std::string> traffic;
    bool readsSetupAgain;
    // Nine bytes in hex. In "000600000001010000" they are 00 06, the u16 from Setup byte 405, byte
    // 408, three flags and byte 407. The flags follow the mode written to offset 0xC0: 0 gives
    // 000100, 1 gives 010001, 4 gives 010100, and 2, 0x92 and 0xFF give 000000. With 403 bytes of
    // Setup the last byte delivered is byte 402, whose pattern value is 402 - 256 = 146, or 0x92.
    std::string modeBlock;
  } cases[] = {
      {"strap 0", {}, 4, nullptr, {}, {"W C5=00", "W C0=00"}, false, block("000100")},
      {"strap 1", {16}, 4, nullptr, {}, {"W C5=01", "W C0=01"}, false, block("010001")},
      {"GPIO 17 high, 16 low: strap 0",
       {17},
       4,
       nullptr,
       {},
       {"W C5=00", "W C0=00"},
       false,
       block("000100")},
      {"GPIO 65 high, 64 low: strap 1",
       {16, 65},
       4,
       nullptr,
       {},
       {"W C5=01", "W C0=01"},
       false,
       block("010001")},
      {"strap 2, window 4",
       {64},
       4,
       nullptr,
       {},
       {"W C5=02", "R 45=04", "W C0=00"},
       false,
       block("000100")},
      {"strap 3, window 4",
       {16, 64},
       4,
       nullptr,
       {},
       {"W C5=03", "R 45=04", "W C0=00"},
       false,
       block("000100")},
      {"strap 2, Setup byte 402 = 1",
       {64},
       0,
       SetupVariable({{402, 1}}),
       {},
       {"W C5=02", "R 45=00", "W C0=01"},
       true,
       block("010001")},
      {"strap 3, Setup byte 402 = 2",
       {16, 64},
       5,
       SetupVariable({{402, 2}}),
       {},
       {"W C5=03", "R 45=05", "W C0=02"},
       true,
       block("000000")},
      {"strap 2, Setup byte 402 = 0xFF",
       {64},
       0,
       SetupVariable({{402, 255}}),
       {},
       {"W C5=02", "R 45=00", "W C0=FF"},
       true,
       block("000000")},
      {"strap 2, Setup byte 402 = 4",
       {64},
       0,
       SetupVariable({{402, 4}}),
       {},
       {"W C5=02", "R 45=00", "W C0=04"},
       true,
       block("010100")},
      {"strap 2, Setup byte 402 = 0",
       {64},
       0,
       SetupVariable({{402, 0}}),
       {},
       {"W C5=02", "R 45=00", "W C0=00"},
       true,
       block("000100")},
      {"strap 2, no Setup",
       {64},
       0,
       Json::array(),
       {},
       {"W C5=02", "R 45=00", "W C0=04"},
       true,
       "000600000001010000"},
      {"strap 2, Setup longer than 900 bytes",
       {64},
       0,
       SetupVariable({}, 901),
       {},
       {"W C5=02", "R 45=00", "W C0=04"},
       true,
       "000600000001010000"},
      {"strap 2, Setup of 402 bytes",
       {64},
       0,
       SetupVariable({}, 402),
       {},
       {"W C5=02", "R 45=00", "W C0=04"},
       true,
       "000600000001010000"},
      {"strap 2, Setup of 403 bytes",
       {64},
       0,
       SetupVariable({}, 403),
       {},
       {"W C5=02", "R 45=00", "W C0=92"},
       true,
       "000600000000000000"},
      {"strap 2, second read answers a warning",
       {64},
       0,
       nullptr,
       {Fault("GetVariable", 4, 0x00000001u)},
       {"W C5=02", "R 45=00", "W C0=04"},
       true,
       block("010100")},
      {"strap 2, second LocatePpi fails",
       {64},
       0,
       nullptr,
       {Fault("LocatePpi", 2, emu::kEfiNotFound)},
       {"W C5=02", "R 45=00", "W C0=04"},
       false,
       block("010100")},
      {"strap 2, second LocatePpi delivers the PPI but answers an error",
       {64},
       0,
       nullptr,
       {FaultAfterWork("LocatePpi", 2, emu::kEfiNotFound)},
       {"W C5=02", "R 45=00", "W C0=04"},
       false,
       block("010100")},
      {"strap 2, second read delivers Setup but answers an error",
       {64},
       0,
       nullptr,
       {FaultAfterWork("GetVariable", 4, 0x80000007u)},
       {"W C5=02", "R 45=00", "W C0=04"},
       true,
       block("010100")},
  };
  for (const Case& c : cases) {
    Json scenario = PlainBoard();
    scenario["gpio_high"] = c.gpioHigh;
    scenario["board_window"] = {{{"offset", 0x45}, {"value", c.window45}}};
    if (!c.setupForMode.is_null()) {
      // The scenario takes a list of variables, so a single object is wrapped; an empty array
      // passes through and leaves the board with no variables.
      scenario["variables"] =
          c.setupForMode.is_array() ? c.setupForMode : Json::array({c.setupForMode});
    }
    scenario["faults"] = c.faults;
    SCOPED_TRACE(c.name);
    Json report = Boot(scenario);
    EXPECT_EQ(WindowTraffic(report), c.traffic);
    EXPECT_EQ(report["records"]["mode"], c.modeBlock);

    std::vector<Json> setupReads;
    for (const Json& read : Events(report, "GetVariable")) {
      if (read["name"] == "Setup") {
        setupReads.push_back(read);
      }
    }
    // The service is looked up anew for the second Setup read, so two lookups are expected when
    // that read happens and also when the second lookup itself fails, in which case no read
    // follows.
    bool locatedAgain = Events(report, "LocatePpi").size() == 2;
    // Looking at the first fault is enough because no case above has more than one.
    bool secondLocateFails = !c.faults.empty() && c.faults[0]["service"] == "LocatePpi";
    EXPECT_EQ(locatedAgain, c.readsSetupAgain || secondLocateFails);
    EXPECT_EQ(setupReads.size(), c.readsSetupAgain ? 2u : 1u);
    for (const Json& read : setupReads) {
      // The request is for 900 bytes whatever the variable's real length, which is why a 901-byte
      // Setup cannot be delivered while a 403-byte one is.
      EXPECT_EQ(read["size"], 900);
      EXPECT_EQ(read["guid"], kSetupGuid);
    }
  }
}

// The mode flags of the mode-block table, by board mode: 0 gives 0, 1, 0; 1 gives 1, 0, 1;
// 4 gives 1, 1, 0; any other mode leaves them 0.
std::string ModeFlags(int mode) {
  switch (mode) {
    case 0:
      return "000100";
    case 1:
      return "010001";
    case 4:
      return "010100";
  }
  return "000000";
}

// The board's GPIO levels 16-23 and 64-71 as two bytes, every other GPIO at `others`.
std::vector<int> GpioHigh(int byte16, int byte64, bool others) {
  std::vector<int> high;
  for (int gpio = 0; gpio < 96; gpio++) {
    bool level = others;
    if (gpio >= 16 && gpio < 24) level = (byte16 >> (gpio - 16)) & 1;
    if (gpio >= 64 && gpio < 72) level = (byte64 >> (gpio - 64)) & 1;
    if (level) high.push_back(gpio);
  }
  return high;
}

// Every value of each byte holding a strap (GPIOs 16-23 of port 0x50C, 64-71 of port 0x548),
// the other byte 0xFE or 0xFF, every other GPIO low and high: only GPIO 16 (bit 0 of the strap
// id) and GPIO 64 (bit 1) count. Read-window byte 0x45 holds 4, so straps 2 and 3 give mode 0.
TEST(BoardMode, EveryValueOfTheStrapBytes) {
  for (bool others : {false, true}) {
    for (int value = 0; value < 256; value++) {
      for (auto [sweep16, other] :
           {std::pair{true, 0xFE}, {true, 0xFF}, {false, 0xFE}, {false, 0xFF}}) {
        const int byte16 = sweep16 ? value : other, byte64 = sweep16 ? other : value;
        SCOPED_TRACE(::testing::Message()
                     << "GPIO 16-23 " << testsupport::Hex(byte16) << " GPIO 64-71 "
                     << testsupport::Hex(byte64) << " others " << (others ? "high" : "low"));
        Json scenario = PlainBoard();
        scenario["gpio_high"] = GpioHigh(byte16, byte64, others);
        scenario["board_window"] = {{{"offset", 0x45}, {"value", 4}}};
        const int strap = (byte16 & 1) | (byte64 & 1) << 1;
        const int mode = strap == 1 ? 1 : 0;
        char c5[8], c0[8];
        snprintf(c5, sizeof c5, "W C5=%02X", strap);
        snprintf(c0, sizeof c0, "W C0=%02X", mode);
        std::vector<std::string> traffic = {c5, c0};
        if (strap >= 2) traffic.insert(traffic.begin() + 1, "R 45=04");
        Json report = Boot(scenario);
        EXPECT_EQ(WindowTraffic(report), traffic);
        EXPECT_EQ(report["records"]["mode"].get<std::string>().substr(10, 6), ModeFlags(mode));
      }
    }
  }
}

// Straps 2 and 3 with every value of read-window byte 0x45: 4 gives mode 0 without a Setup
// read; any other value reads Setup again and takes its byte 402 (0x92 here).
TEST(BoardMode, EveryValueOfWindowByte45) {
  for (std::vector<int> straps : {std::vector<int>{64}, std::vector<int>{16, 64}}) {
    for (int value = 0; value < 256; value++) {
      SCOPED_TRACE(::testing::Message()
                   << "strap " << straps.size() + 1 << " window " << testsupport::Hex(value));
      Json scenario = PlainBoard();
      scenario["gpio_high"] = straps;
      scenario["board_window"] = {{{"offset", 0x45}, {"value", value}}};
      const int mode = value == 4 ? 0 : 402 % 256;
      Json report = Boot(scenario);
      char c0[8];
      snprintf(c0, sizeof c0, "W C0=%02X", mode);
      EXPECT_EQ(WindowTraffic(report).back(), c0);
      EXPECT_EQ(Events(report, "GetVariable").size(), value == 4 ? 3u : 4u);
      EXPECT_EQ(report["records"]["mode"].get<std::string>().substr(10, 6), ModeFlags(mode));
    }
  }
}

// Every value of Setup byte 402 as the second read delivers it: the mode, written to the
// window unchanged, and its flags.
TEST(BoardMode, EveryValueOfSetupByte402) {
  for (int value = 0; value < 256; value++) {
    SCOPED_TRACE(testsupport::Hex(value));
    Json scenario = PlainBoard();
    scenario["gpio_high"] = {64};
    scenario["board_window"] = {{{"offset", 0x45}, {"value", 0}}};
    scenario["variables"] = {SetupVariable({{402, value}})};
    Json report = Boot(scenario);
    char c0[8];
    snprintf(c0, sizeof c0, "W C0=%02X", value);
    EXPECT_EQ(WindowTraffic(report), (std::vector<std::string>{"W C5=02", "R 45=00", c0}));
    EXPECT_EQ(report["records"]["mode"],
              "00069500"
              "98" +
                  ModeFlags(value) + "97");
  }
}

TEST(BoardMode, Setup405IsZeroExtended) {
  Json scenario = PlainBoard();
  scenario["variables"] = {SetupVariable({{405, 0xFF}})};
  // Characters 4 to 7 are bytes 2 and 3 of the block, the low and high half of the u16. Sign
  // extension of 0xFF would give "ffff" in place of "ff00".
  EXPECT_EQ(Boot(scenario)["records"]["mode"].get<std::string>().substr(4, 4), "ff00");
}

// Each port serves 32 pins: 0 to 31 at 0x50C, 32 to 63 at 0x538, 64 to 95 at 0x548. The rows with
// level 0 and both neighbours high, such as GPIO 31 with 30 and 32 raised, catch a bit position or
// bank that is off by one.
TEST(BoardMode, GpioLevelRegistersAreReadAtTheBankEdges) {
  struct Case {
    int gpio;
    int port;
    std::vector<int> high;
    uint32_t level;
  } cases[] = {
      {0, 0x50C, {0}, 1},   {31, 0x50C, {31}, 1}, {31, 0x50C, {30, 32}, 0},
      {32, 0x538, {32}, 1}, {63, 0x538, {63}, 1}, {63, 0x538, {62, 64}, 0},
      {64, 0x548, {64}, 1}, {95, 0x548, {95}, 1}, {16, 0x50C, {}, 0},
  };
  for (const Case& c : cases) {
    // This boots a probe image instead of the module: the variable names the primitive and its
    // argument, and the image returns the level it read as its status.
    Json scenario = {{"gpio_high", c.high},
                     {"variables", {testsupport::PrimitiveProbeVariable(kProbeGpioLevel, c.gpio)}}};
    SCOPED_TRACE("GPIO " + std::to_string(c.gpio));
    Json report = Boot(scenario, PROBE_TE_PATH);
    EXPECT_EQ(report["status"], c.level);
    std::vector<Json> reads = Events(report, "IoRead");
    // The size is asserted because the next lines index the first read. One 32-bit access has to
    // be enough.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["port"], c.port);
    EXPECT_EQ(reads[0]["width"], 32);
  }
}

}  // namespace
}  // namespace moduletest
