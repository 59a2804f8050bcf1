// The ACPI power-management timer stall, run as IA-32 code by the probe image, which calls
// the module's AcpiTimerStall with the microseconds it is given.
#include <gtest/gtest.h>

#include "ModuleBoot.h"

namespace moduletest {
namespace {

constexpr uint32_t kDecodeRegister = 0xE00F8044u;
constexpr uint32_t kBaseRegister = 0xE00F8040u;

struct Lpc {
  int decode;     // register 0x44
  uint32_t base;  // register 0x40
};

Json StallBoard(uint32_t microseconds, Lpc lpc, const Json& timer) {
  return {{"pci",
           {{{"bus", 0},
             {"device", 31},
             {"function", 0},
             {"register", 0x44},
             {"width", 8},
             {"value", lpc.decode}},
            {{"bus", 0},
             {"device", 31},
             {"function", 0},
             {"register", 0x40},
             {"width", 32},
             {"value", lpc.base}}}},
          {"acpi_timer", timer},
          {"variables",
           {{{"name", "Probe"},
             {"guid", "6C4B5D02-3F1E-4A7B-9C3D-2E1F0A9B8C7D"},
             {"data",
              "01000000" +
                  Hex({static_cast<uint8_t>(microseconds), static_cast<uint8_t>(microseconds >> 8),
                       static_cast<uint8_t>(microseconds >> 16),
                       static_cast<uint8_t>(microseconds >> 24)}) +
                  "0000000000000000"}}}}};
}

std::vector<uint32_t> TimerReadings(const Json& report) {
  std::vector<uint32_t> readings;
  for (const Json& read : Events(report, "CpuIoIoRead32")) {
    readings.push_back(read["value"]);
  }
  return readings;
}

TEST(AcpiTimerStall, ZeroMicrosecondsTouchesNothing) {
  Json report = Boot(StallBoard(0, {0, 0}, {{"start", 0}, {"ticks_per_read", 3}}), PROBE_TE_PATH);
  EXPECT_EQ(report["status"], 0);
  EXPECT_TRUE(Events(report, "MmioRead").empty());
  EXPECT_TRUE(Events(report, "MmioWrite").empty());
  EXPECT_TRUE(Events(report, "CpuIoIoRead32").empty());
}

TEST(AcpiTimerStall, ProgramsTheDecodeOnlyWhenItIsOff) {
  struct Case {
    const char* name;
    Lpc lpc;
    std::vector<std::string> config;
    int port;
  } cases[] = {
      {"decode on",
       {0x80, 0x00000501},
       {"MmioRead address=3759112260 value=128 width=8",
        "MmioRead address=3759112256 value=1281 width=32"},
       0x508},
      {"decode off",
       {0x01, 0xABCD1234},
       {"MmioRead address=3759112260 value=1 width=8",
        "MmioRead address=3759112256 value=2882343476 width=32",
        "MmioWrite address=3759112256 value=2882339892 width=32",
        "MmioRead address=3759112260 value=1 width=8",
        "MmioWrite address=3759112260 value=129 width=8",
        "MmioRead address=3759112256 value=2882339892 width=32"},
       0x408},
  };
  for (const Case& c : cases) {
    Json report =
        Boot(StallBoard(1000, c.lpc, {{"start", 0x100}, {"ticks_per_read", 3}}), PROBE_TE_PATH);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report["violations"], Json::array());
    std::vector<std::string> config;
    for (const std::string& line : EffectLines(report)) {
      if (line.rfind("Mmio", 0) == 0) {
        config.push_back(line);
      }
    }
    EXPECT_EQ(config, c.config);
    for (const Json& read : Events(report, "CpuIoIoRead32")) {
      ASSERT_EQ(read["port"], c.port);
    }
  }
  static_assert(kDecodeRegister == 3759112260u && kBaseRegister == 3759112256u);
}

TEST(AcpiTimerStall, EndsWhereTheCounterPassesTheTarget) {
  struct Case {
    const char* name;
    uint32_t microseconds;
    Json timer;
    size_t readings;
    uint32_t last;
  } cases[] = {
      // Ticks 3580: target 0x000EFD, no wrap to wait for.
      {"first reading 0x000100", 1000, {{"start", 0x000100}, {"ticks_per_read", 3}}, 1195, 0xEFE},
      // Total is exactly 2^24: one wrap, target 0; ends at the reading that counts the wrap.
      {"first reading 0xFFF203",
       1000,
       {{"start", 0xFFF203}, {"ticks_per_read", 3}},
       1195,
       0x000001},
      // One wrap, then on to 0x000DFC.
      {"first reading 0xFFFFFF", 1000, {{"start", 0xFFFFFF}, {"ticks_per_read", 3}}, 1195, 0xDFD},
      // An equal reading in the wrap phase counts as the wrap.
      {"stuck at 0xFFFFFF", 1000, {{"start", 0xFFFFFF}, {"ticks_per_read", 0}}, 2, 0xFFFFFF},
      // Total wraps to 3580 and the first reading is already above it.
      {"port reads all ones", 1000, {{"present", false}}, 1, 0xFFFFFFFF},
      // A counter that has stopped below the target ends the wait after 1000 equal readings.
      {"stopped counter", 1000, {{"start", 0x000100}, {"ticks_per_read", 0}}, 1000, 0x000100},
      // 11997116 * 358 wraps 32 bits: 2 ticks.
      {"product wraps", 11997116, {{"start", 0}, {"ticks_per_read", 1}}, 4, 3},
      // 11997115 is the largest request: 42949671 ticks, two wraps then 0x8F5C28.
      {"largest request", 11997115, {{"start", 0}, {"ticks_per_read", 0x100000}}, 42, 0x900000},
  };
  for (const Case& c : cases) {
    Json report = Boot(StallBoard(c.microseconds, {0x80, 0x400}, c.timer), PROBE_TE_PATH);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report["violations"], Json::array());
    EXPECT_EQ(report["status"], 0);
    std::vector<uint32_t> readings = TimerReadings(report);
    EXPECT_EQ(readings.size(), c.readings);
    ASSERT_FALSE(readings.empty());
    EXPECT_EQ(readings.back(), c.last);
    EXPECT_EQ(report["metrics"]["timer_reads"], c.readings);
  }
}

}  // namespace
}  // namespace moduletest
