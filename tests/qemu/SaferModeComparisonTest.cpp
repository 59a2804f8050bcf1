// The measure of a wait on the real timer and the reading of the gdb session's log, on
// readings and lines made up here: no QEMU needed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SaferModeComparison.h"
#include "SaferModeDebugger.h"

namespace qemutest {
namespace {

// 1,000 µs is 3,579.545 ticks: a wait may end at the first reading 3,580 ticks on, or at the
// one after it, and not before.
TEST(SaferModeWaits, EndNoEarlierThanTheirTimeAndNoLaterThanOneReadingAfter) {
  const struct {
    const char* what;
    std::vector<uint32_t> readings;
    bool fault;
  } cases[] = {
      {"before its time", {100, 2000, 3000}, true},
      {"one tick short", {100, 2000, 3679}, true},
      {"at the first reading 3,580 on", {100, 2000, 3680}, false},
      {"one reading after it", {100, 2000, 3680, 3686}, false},
      {"two readings after it", {100, 2000, 3680, 3686, 3692}, true},
      {"across the wrap, on time", {0xFFFF00, 0xFFFFFA, 0x000010, 0x000CFC}, false},
      {"across the wrap, early", {0xFFFF00, 0xFFFFFA, 0x000010, 0x000CFB}, true},
      {"stopped", {5, 5, 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fault = WaitFault(c.readings, kTpmPollIntervalUs);
    EXPECT_EQ(fault != "", c.fault) << fault;
  }
  EXPECT_TRUE(CrossesWrap({0xFFFF00, 0xFFFFFA, 0x000010}));
  EXPECT_FALSE(CrossesWrap({0x10, 0x20, 0xE00}));
}

TEST(SaferModeSteps, GatherTimerReadsIntoWaitsAndTakeTheValuesTheModuleSaw) {
  const Access tpm{false, false, kTpmAccessAddress, 8, 0xA1};
  const Access cmos{true, false, 0x73, 8, 0x05};
  const auto timer = [](uint32_t v) { return Access{true, false, 0x608, 32, v}; };
  const std::vector<Access> logged = {cmos, tpm, timer(1), timer(9), tpm, timer(20), tpm, cmos};
  const std::vector<CheckStep> steps = LoggedSteps(logged, 0x608, {{0x00, 0xA1}, {0x00, 0xA1}});
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(Waits(steps), (std::vector<std::vector<uint32_t>>{{1, 9}, {20}}));
  EXPECT_EQ(TpmValues(steps), (std::vector<uint8_t>{0x00, 0x00, 0xA1}));
  // Another port's 32-bit reads are accesses of their own.
  EXPECT_EQ(Waits(LoggedSteps({timer(1)}, 0x408, {})).size(), 0u);
}

TEST(SaferModeLog, ReadsEachKindOfLine) {
  const SaferModeLog log = ParseSaferModeLog(
      "MODULE te 0x0082a000 cpuid 1 wrmsr 1 calls 12\n"
      "CPUID leaf 00000001 eax 000206a6 ebx 00000800 ecx 80000041 edx 0783fbfd\n"
      "TPM_ACCESS 00 tpm a1\n"
      "TPM_ACCESS a1 tpm a1\n"
      "WRMSR index 000002e6 value 0000000000000000 next 0x0082a3f1\n"
      "END Remote connection closed\n");
  EXPECT_TRUE(log.moduleFound);
  EXPECT_EQ(log.cpuidLeaves, std::vector<uint32_t>{1});
  EXPECT_EQ(log.versionEcx, 0x80000041u);
  ASSERT_EQ(log.tpmReads.size(), 2u);
  EXPECT_EQ(log.tpmReads[0].seen, 0x00);
  EXPECT_EQ(log.tpmReads[0].given, 0xA1);
  EXPECT_EQ(log.msrWrites, (std::vector<MsrWrite>{{0x2E6, 0}}));
  EXPECT_EQ(log.end, "Remote connection closed");
  EXPECT_FALSE(ParseSaferModeLog("END Connection timed out.\n").moduleFound);
}

}  // namespace
}  // namespace qemutest
