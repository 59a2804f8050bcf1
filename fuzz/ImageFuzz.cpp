// Coverage-guided fuzzing of boots of arbitrary TE images: the input is a TE file, booted
// in-process on one reused board on the default scenario. A hostile image may break every rule
// of the board, but the board must end its run with a violation inside its bounds (the
// instruction budget, the trace's caps, the violations listed): a crash, an exception other
// than the image's refusal, an internal error or a report past those bounds is a finding.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "emu/board/Session.h"
#include "emu/boot/Board.h"
#include "emu/scenario/Scenario.h"
#include "image/Error.h"
#include "image/Te.h"

namespace {

// Enough for any loop to reach a trace cap, few enough for a fast run.
constexpr uint64_t kInstructionBudget = 4'000'000;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "image_fuzz: %s\n", why.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static emu::Board board;
  std::optional<image::TeImage> te;
  try {
    te = image::TeImage::Parse(std::vector<uint8_t>(data, data + size));
  } catch (const image::FormatError&) {
    return 0;
  }
  emu::Scenario scenario;
  scenario.instructionBudget = kInstructionBudget;
  emu::Report report;
  try {
    report = board.Boot(*te, scenario);
  } catch (const emu::ScenarioError&) {
    return 0;  // the image cannot be placed where it is linked to run
  } catch (const std::exception& e) {
    Fail(std::string("the boot threw: ") + e.what());
  }
  if (report.trace.size() > emu::Session::kMaxTraceEvents) Fail("the trace passed its cap");
  if (report.violations.size() > emu::Session::kMaxViolations + 1)
    Fail("the violations passed their cap");
  if (report.metrics.instructions > kInstructionBudget + 1) Fail("the run passed its budget");
  return 0;
}
