// The report written a trace entry at a time is, byte for byte, the document ReportToJson builds.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "emu/boot/Board.h"
#include "emu/report/Json.h"
#include "emu/scenario/Read.h"
#include "image/Te.h"

namespace {

emu::Report BootScenario(const std::string& name) {
  std::ifstream in(std::string(SCENARIO_DIR) + "/" + name);
  static emu::Board board;
  return board.Boot(image::TeImage::Parse(image::ReadFile(MODULE_TE_PATH)),
                    emu::ParseScenario(nlohmann::json::parse(in)));
}

// every-path polls the timer (runs of readings) and writes the MSR; a board without a
// variable service has no S3 buffer; both forms of the trace.
TEST(JsonReport, WrittenEntryByEntryIsTheDocument) {
  for (const char* scenario : {"every-path.json", "default.json"}) {
    const emu::Report report = BootScenario(scenario);
    ASSERT_FALSE(report.trace.empty());
    for (emu::TraceForm form : {emu::TraceForm::Full, emu::TraceForm::Collapsed}) {
      std::ostringstream written;
      emu::WriteReportJson(written, report, form);
      EXPECT_EQ(written.str(), emu::ReportToJson(report, form).dump(2) + "\n") << scenario;
    }
  }
}

TEST(JsonReport, AnEmptyTraceIsAnEmptyArray) {
  emu::Report report;
  std::ostringstream written;
  emu::WriteReportJson(written, report, emu::TraceForm::Full);
  EXPECT_EQ(written.str(), emu::ReportToJson(report).dump(2) + "\n");
}

}  // namespace
