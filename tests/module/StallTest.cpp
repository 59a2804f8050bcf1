// The ACPI power-management timer stall. Its one caller, the TPM poll of the safer-mode reset
// check, waits 1000 microseconds; those waits run on the built image. Requests it never makes
// (0 microseconds, the limits of the tick arithmetic) run on the probe image, which calls the
// module's AcpiTimerStall with the microseconds it is given.
#include <gtest/gtest.h>

#include "ModuleBoot.h"

namespace moduletest {
namespace {

using testsupport::kLpcBridge;
using testsupport::PciRegister;

struct Lpc {
  int decode;     // register 0x44
  uint32_t base;  // register 0x40
};

Json WithLpcAndTimer(Json scenario, Lpc lpc, const Json& timer) {
  scenario["pci"].push_back(PciRegister(kLpcBridge, PM_DECODE_REGISTER, 8, lpc.decode));
  scenario["pci"].push_back(PciRegister(kLpcBridge, PM_BASE_REGISTER, 32, lpc.base));
  scenario["acpi_timer"] = timer;
  return scenario;
}

// The built image on a board where the reset check polls the TPM, whose first read is not
// yet valid and whose second is: exactly one 1000-microsecond wait between them.
Json OneTpmWaitBoard(Lpc lpc, const Json& timer) {
  Json scenario = PlainBoard();
  scenario["cpuid"] = {{"eax", 0x000206A6}, {"ebx", 0}, {"ecx", 1 << 6}, {"edx", 0}};
  scenario["pci"] = {PciRegister(kLpcBridge, SMX_STATUS_REGISTER, 16, 0x20)};
  scenario["cmos"] = {{{"offset", 0x3E}, {"value", 0x04}}};
  scenario["tpm_access"] = {0x00, 0x80};
  return WithLpcAndTimer(scenario, lpc, timer);
}

// The probe image asked for one stall.
Json ProbeStallBoard(uint32_t microseconds, const Json& timer) {
  Json scenario = {{"pci", Json::array()},
                   {"variables", {testsupport::PrimitiveProbeVariable(kProbeStall, microseconds)}}};
  return WithLpcAndTimer(scenario, {0x80, 0x400}, timer);
}

// The effects of the wait: everything between the first and the second TPM read.
std::vector<std::string> WaitEffects(const Json& report) {
  std::vector<std::string> lines = EffectLines(report);
  std::vector<std::string> wait;
  int tpmReads = 0;
  for (const std::string& line : lines) {
    if (line.rfind("CpuIoMemRead8", 0) == 0) {
      tpmReads++;
    } else if (tpmReads == 1) {
      wait.push_back(line);
    }
  }
  EXPECT_EQ(tpmReads, 2);
  return wait;
}

std::vector<uint32_t> TimerReadings(const Json& report) {
  std::vector<uint32_t> readings;
  for (const Json& read : Events(report, "CpuIoIoRead32")) {
    readings.push_back(read["value"]);
  }
  return readings;
}

TEST(AcpiTimerStall, ZeroMicrosecondsTouchesNothing) {
  Json report = Boot(ProbeStallBoard(0, {{"start", 0}, {"ticks_per_read", 3}}), PROBE_TE_PATH);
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
    uint32_t port;
  } cases[] = {
      {"decode on",
       {0x80, 0x00000501},
       {"MmioRead address=0xE00F8044 value=0x80 width=8",
        "MmioRead address=0xE00F8040 value=0x501 width=32"},
       0x508},
      // The port keeps bits 15:7 of register 0x40 only.
      {"decode on, register 0x40 all ones",
       {0x80, 0xFFFFFFFF},
       {"MmioRead address=0xE00F8044 value=0x80 width=8",
        "MmioRead address=0xE00F8040 value=0xFFFFFFFF width=32"},
       0xFF88},
      // Only bit 7 of register 0x44 decides.
      {"decode on, every other bit of register 0x44 clear",
       {0xFF, 0x00000401},
       {"MmioRead address=0xE00F8044 value=0xFF width=8",
        "MmioRead address=0xE00F8040 value=0x401 width=32"},
       0x408},
      {"decode off, every other bit of register 0x44 set",
       {0x7F, 0x00000000},
       {"MmioRead address=0xE00F8044 value=0x7F width=8",
        "MmioRead address=0xE00F8040 value=0x0 width=32",
        "MmioWrite address=0xE00F8040 value=0x400 width=32",
        "MmioRead address=0xE00F8044 value=0x7F width=8",
        "MmioWrite address=0xE00F8044 value=0xFF width=8",
        "MmioRead address=0xE00F8040 value=0x400 width=32"},
       0x408},
      {"decode off",
       {0x01, 0xABCD1234},
       {"MmioRead address=0xE00F8044 value=0x1 width=8",
        "MmioRead address=0xE00F8040 value=0xABCD1234 width=32",
        "MmioWrite address=0xE00F8040 value=0xABCD0434 width=32",
        "MmioRead address=0xE00F8044 value=0x1 width=8",
        "MmioWrite address=0xE00F8044 value=0x81 width=8",
        "MmioRead address=0xE00F8040 value=0xABCD0434 width=32"},
       0x408},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json report = Boot(OneTpmWaitBoard(c.lpc, {{"start", 0x100}, {"ticks_per_read", 3}}));
    std::vector<std::string> config;
    for (const std::string& line : WaitEffects(report)) {
      if (line.rfind("Mmio", 0) == 0) {
        config.push_back(line);
      } else {
        EXPECT_EQ(line.rfind("CpuIoIoRead32 port=" + testsupport::Hex(c.port) + " ", 0), 0u)
            << line;
      }
    }
    EXPECT_EQ(config, c.config);
  }
}

// Programming the base keeps bits 31:16, bit 10 and bits 6:0 of register 0x40 and clears
// bits 15:11 and 9:7: each bit alone, then all of them.
TEST(AcpiTimerStall, ProgrammingTheBaseKeepsTheOtherFieldsBitByBit) {
  constexpr uint32_t kKept = 0xFFFF047Fu;
  std::vector<uint32_t> values = {0xFFFFFFFFu};
  for (int bit = 0; bit < 32; bit++) values.push_back(1u << bit);
  for (uint32_t value : values) {
    SCOPED_TRACE(testsupport::Hex(value));
    Json scenario = ProbeStallBoard(1, {{"start", 0}, {"ticks_per_read", 1}});
    scenario["pci"] = {PciRegister(kLpcBridge, PM_DECODE_REGISTER, 8, 0x00),
                       PciRegister(kLpcBridge, PM_BASE_REGISTER, 32, value)};
    Json report = Boot(scenario, PROBE_TE_PATH);
    std::vector<Json> writes = Events(report, "MmioWrite");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0]["address"], 0xE00F8040u);
    EXPECT_EQ(writes[0]["value"], (value & kKept) | 0x400);
    EXPECT_EQ(writes[1]["address"], 0xE00F8044u);
    EXPECT_EQ(writes[1]["value"], 0x80);
    for (const Json& read : Events(report, "CpuIoIoRead32")) EXPECT_EQ(read["port"], 0x408);
  }
}

TEST(AcpiTimerStall, EndsWhereTheCounterPassesTheTarget) {
  struct Case {
    const char* name;
    uint32_t microseconds;  // 1000: the TPM poll's wait on the built image; else the probe's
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
      // Each reading comes twice (the counter adds 0, then 1): no two equal readings in a row
      // but pairs, so the stopped-counter bound never ends the wait, which reaches 0xEFD.
      {"every reading repeated once",
       1000,
       {{"start", 0x000100}, {"ticks_pattern", {0, 1}}},
       7163,
       0xEFD},
      // 1 microsecond: 3 ticks, target 4.
      {"one microsecond", 1, {{"start", 0}, {"ticks_per_read", 1}}, 5, 4},
      // 11997116 * 358 wraps 32 bits: 2 ticks.
      {"product wraps", 11997116, {{"start", 0}, {"ticks_per_read", 1}}, 4, 3},
      // 11997115 is the largest request: 42949671 ticks, two wraps then 0x8F5C28.
      {"largest request", 11997115, {{"start", 0}, {"ticks_per_read", 0x100000}}, 42, 0x900000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json report = c.microseconds == 1000
                      ? Boot(OneTpmWaitBoard({0x80, 0x400}, c.timer))
                      : Boot(ProbeStallBoard(c.microseconds, c.timer), PROBE_TE_PATH);
    EXPECT_EQ(report["status"], 0);
    std::vector<uint32_t> readings = TimerReadings(report);
    EXPECT_EQ(readings.size(), c.readings);
    ASSERT_FALSE(readings.empty());
    EXPECT_EQ(readings.back(), c.last);
    EXPECT_EQ(report["metrics"]["timer_reads"], c.readings);
  }
}

// The ticks a wait of `microseconds` counts: microseconds x 358 kept to 32 bits, / 100.
uint32_t TicksOf(uint32_t microseconds) { return static_cast<uint32_t>(microseconds * 358u) / 100; }

// The ticks the 24-bit counter advanced from the first reading to each later one.
std::vector<uint64_t> Elapsed(const std::vector<uint32_t>& readings) {
  std::vector<uint64_t> elapsed = {0};
  for (size_t i = 1; i < readings.size(); i++) {
    elapsed.push_back(elapsed.back() + ((readings[i] - readings[i - 1]) & 0xFFFFFF));
  }
  return elapsed;
}

// Waits whose end (first reading + ticks + 1) lies one tick before, exactly on and one tick
// after the counter's first, second and third wrap, read at steps that land on that end and
// that pass it: the wait ends at the first reading more than its ticks after the first
// reading, never earlier and never a reading later.
TEST(AcpiTimerStall, EndsAtTheFirstReadingPastItsTicksAroundEachWrap) {
  struct Wait {
    uint32_t microseconds;  // 1000: the TPM poll's wait on the built image; else the probe's
    uint32_t wraps;
    std::vector<uint32_t> steps;
  } waits[] = {
      {1, 1, {1, 2, 3, 4, 5}},                    // 3 ticks
      {1000, 1, {1, 2, 3, 7, 3581, 3582}},        // 3580 ticks; 3581 reaches the end in one step
      {9000000, 2, {266281, 266282, 0x100000}},   // 32220000 ticks; 32220001 = 121 x 266281
      {11997115, 3, {248264, 5368709, 5368710}},  // 42949671 ticks; 42949672 = 8 x 5368709
  };
  for (const Wait& w : waits) {
    const uint32_t ticks = TicksOf(w.microseconds);
    for (int offset : {-1, 0, 1}) {
      const uint32_t first = w.wraps * 0x1000000u - (ticks + 1) + offset;
      ASSERT_LT(first, 0x1000000u);
      for (uint32_t step : w.steps) {
        SCOPED_TRACE(::testing::Message()
                     << w.microseconds << " us from " << testsupport::Hex(first) << " by " << step);
        const Json timer = {{"start", first}, {"ticks_per_read", step}};
        Json report = w.microseconds == 1000
                          ? Boot(OneTpmWaitBoard({0x80, 0x400}, timer))
                          : Boot(ProbeStallBoard(w.microseconds, timer), PROBE_TE_PATH);
        const std::vector<uint32_t> readings = TimerReadings(report);
        ASSERT_GE(readings.size(), 2u);
        ASSERT_EQ(readings[0], first);
        const std::vector<uint64_t> elapsed = Elapsed(readings);
        EXPECT_GT(elapsed.back(), ticks) << "ended early";
        EXPECT_LE(elapsed[elapsed.size() - 2], ticks) << "ended a reading late";
      }
    }
  }
}

}  // namespace
}  // namespace moduletest
