// The readable report of a probe boot: status, effects and violations.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "ProbeBoard.h"
#include "ProbeProtocol.h"
#include "emu/report/Readable.h"

namespace {

using nlohmann::json;
using namespace emu_test;

// Boots once with kProbeInstallPolicy and searches the formatted text for exact fragments, column
// spacing included; the Platform pointer is matched just up to 0xFEE, so its remaining digits may
// change without failing the test.
TEST(Board, ReadableReportShowsStatusEffectsAndViolations) {
  std::string text = emu::FormatReadable(Boot(kProbeInstallPolicy));
  EXPECT_NE(text.find("status: 0x00000000 EFI_SUCCESS"), std::string::npos);
  EXPECT_NE(text.find("+0x01  Platform             -> 0xFEE"), std::string::npos);
  EXPECT_NE(
      text.find("InstallPpi     150CE416-EE63-46B6-8BA3-7322BBE04637 -> 0x00000000 EFI_SUCCESS"),
      std::string::npos);
  EXPECT_NE(text.find("violations: none"), std::string::npos);
}

}  // namespace
