// The board's rules, proven by booting the probe guest (guests/Probe.cpp), whose
// FileHandle selects what it does: the entry and return, the memory and instruction checks,
// placement at another address, the fuzzer's counting hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>

#include "BoardJson.h"
#include "ProbeBoard.h"
#include "ProbeProtocol.h"
#include "emu/board/Machine.h"
#include "emu/board/MemoryMap.h"
#include "emu/board/Session.h"
#include "emu/report/Json.h"
#include "emu/scenario/Read.h"
#include "image/Te.h"

namespace {

using nlohmann::json;
using namespace emu_test;

// The ACPI timer decoded at port 0x408, where the probe polls it, and stopped there.
json StoppedTimerAt408() {
  return {{"pci",
           {testsupport::PciRegister(testsupport::kLpcBridge, 0x40, 32, 0x401),
            testsupport::PciRegister(testsupport::kLpcBridge, 0x44, 8, 0x80)}},
          {"acpi_timer", {{"start", 0}, {"ticks_per_read", 0}}}};
}

TEST(Board, CleanBootReturnsTheEntryStatus) {
  emu::Report r = Boot(kProbeReturn);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(*r.status, 0x1234u);
  EXPECT_TRUE(r.violations.empty());
  EXPECT_EQ(emu::ExitStatus(r), 0);
  EXPECT_FALSE(r.installed);
  EXPECT_FALSE(r.headerAddress.has_value());
  EXPECT_EQ(r.servicesPointer, 0xFEDF0000u);
  EXPECT_EQ(r.loadAddress, 0xFFFC0000u);
  EXPECT_EQ(r.relocationDelta, 0);
  EXPECT_EQ(r.metrics.imageSize, Probe().Size());
  EXPECT_GT(r.metrics.instructions, 0u);
  json j = emu::ReportToJson(r);
  EXPECT_TRUE(j["records"]["header"].is_null());
  EXPECT_EQ(j["status"], 0x1234);
}

TEST(Board, ViolationsNameTheFault) {
  struct Case {
    const char* name;
    ProbeAction action;
    json scenario;
    std::string violation;  // the first violation starts with this
    bool returns;           // the run goes on to the module's return
  };
  const Case cases[] = {
      {"image write", kProbeWriteImage, json::object(), "write to image at 0xFFFC", false},
      {"pool overrun", kProbePoolOverrun, json::object(), "write outside pool blocks at 0xFEE00005",
       true},
      {"wrong PeiServices", kProbeWrongServices, json::object(),
       "AllocatePool called with PeiServices 0x00001234 instead of 0xFEDF0000", true},
      {"hang",
       kProbeLoop,
       {{"instruction_budget", 10000}},
       "instruction budget exceeded (hang?)",
       false},
      {"unlisted port", kProbeUnlistedPort, json::object(),
       "IN from port 0x0080 8 bits wide: no such device", true},
      {"privileged instruction", kProbeHlt, json::object(), "privileged instruction HLT at 0xFFFC",
       false},
      {"x87 instruction", kProbeX87, json::object(), "x87 instruction at 0xFFFC", false},
      {"MMX instruction other than the slot's", kProbeMmx, json::object(),
       "MMX instruction at 0xFFFC", false},
      {"SSE instruction", kProbeSse, json::object(), "SSE instruction at 0xFFFC", false},
      {"a loop over a port write", kProbePortWriteLoop, json::object(),
       "the trace reached 100000 events besides back-to-back timer readings; the run ends here",
       false},
      {"a stopped timer polled", kProbeTimerPoll, StoppedTimerAt408(),
       "the trace reached 1000000 events; the run ends here", false},
      {"unsupported service", kProbeUnsupportedService, json::object(),
       "call to unsupported service ReInstallPpi", true},
      {"foundation write", kProbeWriteFoundation, json::object(),
       "write to foundation memory at 0xFEDF0010", false},
      {"execution on the stack", kProbeExecuteStack, json::object(),
       "execution outside the image at 0xFEF0", false},
      {"service output into the image", kProbeLocateIntoImage, json::object(),
       "LocatePpi: Ppi at 0xFFFC", true},
      {"no variable service",
       kProbeGetVariable,
       {{"variable_service", false}},
       "read of unmapped memory at 0x00000000",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Report r = Boot(c.action, c.scenario);
    ASSERT_FALSE(r.violations.empty());
    EXPECT_EQ(r.violations[0].substr(0, c.violation.size()), c.violation) << r.violations[0];
    EXPECT_EQ(r.status.has_value(), c.returns);
    EXPECT_EQ(emu::ExitStatus(r), 1);
  }
}

TEST(Board, TheServicesPointerSlotsOwnMovesAreAllowed) {
  EXPECT_TRUE(Boot(kProbeMm7Slot).violations.empty());
}

TEST(Board, TheTraceIsCappedAtItsBounds) {
  emu::Report writes = Boot(kProbePortWriteLoop);
  EXPECT_EQ(writes.trace.size(), emu::Session::kMaxSeparateEvents);
  EXPECT_EQ(writes.violations.size(), 1u);
  emu::Report readings = Boot(kProbeTimerPoll, StoppedTimerAt408());
  EXPECT_EQ(readings.trace.size(), emu::Session::kMaxTraceEvents);
  EXPECT_EQ(readings.violations.size(), 1u);
}

TEST(Board, WrmsrIsTracedWithItsValue) {
  emu::Report r = Boot(kProbeWrmsr);
  EXPECT_TRUE(r.violations.empty());
  std::vector<const emu::Event*> writes = Events(r, emu::EventKind::Wrmsr);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]->address, 0x2E6u);
  EXPECT_EQ(writes[0]->value, 0x5566778811223344u);
}

TEST(Board, RelocatesForAnotherLoadAddressAndBootsAfreshEachTime) {
  json first = emu::ReportToJson(Boot(kProbeInstallPolicy));
  emu::Report moved = Boot(kProbeInstallPolicy, {{"load_address", 0xFFF00000u}});
  EXPECT_TRUE(moved.violations.empty());
  EXPECT_EQ(moved.relocationDelta, -0xC0000);  // 0xFFF00000 - 0xFFFC0000
  ASSERT_TRUE(moved.descriptorGuid.has_value());
  EXPECT_EQ(emu::GuidText(*moved.descriptorGuid), kPolicyGuid);
  Boot(kProbePoolOverrun);
  EXPECT_EQ(emu::ReportToJson(Boot(kProbeInstallPolicy)), first);
}

TEST(Board, RunsNewImageBytesAtTheSameAddress) {
  EXPECT_EQ(Boot(kProbeReturn).status, 0x1234u);
  std::vector<uint8_t> bytes = Probe().Bytes();
  const uint8_t movEax1234[] = {0xB8, 0x34, 0x12, 0x00, 0x00};
  auto at = std::search(bytes.begin(), bytes.end(), std::begin(movEax1234), std::end(movEax1234));
  ASSERT_NE(at, bytes.end());
  at[1] = 0x78;
  at[2] = 0x56;
  image::TeImage patched = image::TeImage::Parse(bytes);
  emu::Report r = SharedBoard().Boot(patched, emu::ParseScenario({{"file_handle", kProbeReturn}}));
  EXPECT_EQ(r.status, 0x5678u);
}

// An opcode, its 32-bit immediate and the instructions after it.
std::vector<uint8_t> WithImmediate(uint8_t opcode, uint32_t immediate, std::vector<uint8_t> then) {
  std::vector<uint8_t> code{opcode};
  for (int shift = 0; shift < 32; shift += 8)
    code.push_back(static_cast<uint8_t>(immediate >> shift));
  code.insert(code.end(), then.begin(), then.end());
  return code;
}

// Encodings the processor refuses with an invalid-opcode fault and on which the engine aborts
// the whole process when it translates them (each found by booting arbitrary images, then
// measured on the engine alone), alone and behind each legacy prefix, reached from the entry
// point in each way a hostile image may jump: the run ends before them with the processor's
// fault, at every boot of the image.
TEST(Board, EndsTheRunBeforeAnEncodingTheEngineCannotTranslate) {
  const std::vector<uint8_t> encodings[] = {
      {0xFF, 0xD8},                                // LCALL through EAX
      {0xFF, 0xEF},                                // LJMP through EDI
      {0x66, 0x2E, 0xFF, 0xE8},                    // LJMP through EAX behind prefixes
      {0xF0, 0x39, 0x00},                          // LOCK CMP [EAX], EAX
      {0xF0, 0xA6},                                // LOCK CMPSB
      {0xF0, 0x0F, 0xA3, 0xC0},                    // LOCK BT EAX, EAX
      {0xF0, 0x0F, 0xAB, 0xC0},                    // LOCK BTS with a register destination
      {0xF0, 0x0F, 0xBA, 0xE0, 0x01},              // LOCK BT EAX, 1
      {0xF0, 0x81, 0x3D, 0, 0, 0, 0, 0, 0, 0, 0},  // LOCK CMP [0], 0
  };
  // None, then ES, CS, SS, DS, FS, GS, operand size, address size, LOCK, REPNE, REP.
  const std::vector<uint8_t> prefixes[] = {{},     {0x26}, {0x2E}, {0x36}, {0x3E}, {0x64},
                                           {0x65}, {0x66}, {0x67}, {0xF0}, {0xF2}, {0xF3}};
  // The code at the entry point: how it reaches the encoding, placed at `at` bytes past it.
  struct Reach {
    const char* name;
    uint32_t at;
    std::vector<uint8_t> (*code)(uint32_t target);
  };
  const Reach reaches[] = {
      {"run into", 0, [](uint32_t) { return std::vector<uint8_t>{}; }},
      {"ret to it", 16,
       [](uint32_t target) {  // PUSH target; RET
         return WithImmediate(0x68, target, {0xC3});
       }},
      {"jmp through a register", 16,
       [](uint32_t target) {  // MOV EAX, target; JMP EAX
         return WithImmediate(0xB8, target, {0xFF, 0xE0});
       }},
      // XOR EAX, EAX; JZ into the immediate of the MOV EAX, imm32 that follows it.
      {"jump into another instruction", 5,
       [](uint32_t) {
         return std::vector<uint8_t>{0x31, 0xC0, 0x74, 0x01, 0xB8};
       }},
  };
  const uint32_t entry = Probe().EntryAddress(kProbeImage);
  const emu::Scenario scenario = emu::ParseScenario({{"file_handle", kProbeReturn}});
  for (const std::vector<uint8_t>& encoding : encodings) {
    for (const std::vector<uint8_t>& prefix : prefixes) {
      for (const Reach& reach : reaches) {
        std::vector<uint8_t> hostile = prefix;
        hostile.insert(hostile.end(), encoding.begin(), encoding.end());
        SCOPED_TRACE(testing::PrintToString(hostile) + ", " + reach.name);
        const uint32_t target = entry + reach.at;
        std::vector<uint8_t> bytes = Probe().Bytes();
        const size_t offset = entry - kProbeImage;
        const std::vector<uint8_t> lead = reach.code(target);
        ASSERT_LE(lead.size(), reach.at);
        std::copy(lead.begin(), lead.end(), bytes.begin() + offset);
        std::copy(hostile.begin(), hostile.end(), bytes.begin() + offset + reach.at);
        const image::TeImage te = image::TeImage::Parse(bytes);
        for (int boot = 0; boot < 2; ++boot) {
          emu::Report r = SharedBoard().Boot(te, scenario);
          ASSERT_EQ(r.violations.size(), 1u) << "boot " << boot;
          EXPECT_EQ(r.violations[0], "CPU fault: Invalid instruction (UC_ERR_INSN_INVALID) at " +
                                         emu::Hex(target, 8));
          EXPECT_FALSE(r.status.has_value());
        }
      }
    }
  }
  EXPECT_EQ(Boot(kProbeReturn).status, 0x1234u);
}

// A store that begins in the pool's last bytes and runs past its end: a violation, and the
// fresh contents the next boot gives the pool stop at the pool's end (the sanitizer suite
// sees a byte past it written).
TEST(Board, AStoreAcrossThePoolsEndIsRefusedAndTheNextBootRuns) {
  const uint32_t entry = Probe().EntryAddress(kProbeImage);
  std::vector<uint8_t> bytes = Probe().Bytes();
  // MOV EAX, last byte of the pool; MOV WORD [EAX], 0x1234; RET
  const std::vector<uint8_t> code = WithImmediate(0xB8, emu::kPoolBase + emu::kPoolSize - 1,
                                                  {0x66, 0xC7, 0x00, 0x34, 0x12, 0xC3});
  std::copy(code.begin(), code.end(), bytes.begin() + (entry - kProbeImage));
  const image::TeImage te = image::TeImage::Parse(bytes);
  const emu::Scenario scenario = emu::ParseScenario({{"file_handle", kProbeReturn}});
  for (int boot = 0; boot < 2; ++boot) {
    const emu::Report r = SharedBoard().Boot(te, scenario);
    EXPECT_FALSE(r.violations.empty()) << "boot " << boot;
  }
  EXPECT_EQ(Boot(kProbeReturn).status, 0x1234u);
}

TEST(Board, RefusesALoadAddressThatOverlapsTheBoard) {
  EXPECT_THROW(Boot(kProbeReturn, {{"load_address", 0xFEE01000u}}), emu::ScenarioError);
  EXPECT_THROW(Boot(kProbeReturn, {{"load_address", 0xFFFFFF00u}}), emu::ScenarioError);
}

// The counters against counts made elsewhere: the instructions of a boot without counters
// (counted on the board's fast path) and an instruction budget, which the scenario sets.
TEST(Board, CoverageCountersCountImageInstructionsWhileSet) {
  emu::Board board;
  emu::Scenario s = emu::ParseScenario({{"file_handle", kProbeReturn}});
  const uint64_t unwatched = board.Boot(Probe(), s).metrics.instructions;
  std::vector<uint8_t> counters(Probe().Size(), 0);
  board.SetCoverageCounters(counters.data(), counters.size());
  board.Boot(Probe(), s);
  auto sum = [&] { return std::accumulate(counters.begin(), counters.end(), uint64_t{0}); };
  EXPECT_EQ(sum(), unwatched);
  EXPECT_EQ(counters[Probe().EntryAddress(s.loadAddress) - s.loadAddress], 1u);

  // A loop ended by a budget of 200 instructions: each of them counted, none more.
  std::fill(counters.begin(), counters.end(), 0);
  board.Boot(Probe(),
             emu::ParseScenario({{"file_handle", kProbeLoop}, {"instruction_budget", 200}}));
  EXPECT_EQ(sum(), 200u);

  // A thousand instructions all counted in one counter: it stays at 255.
  uint8_t one = 0;
  board.SetCoverageCounters(&one, 1);
  board.Boot(Probe(),
             emu::ParseScenario({{"file_handle", kProbeLoop}, {"instruction_budget", 1000}}));
  EXPECT_EQ(one, 255u);

  board.SetCoverageCounters(nullptr, 0);
  std::fill(counters.begin(), counters.end(), 0);
  board.Boot(Probe(), s);
  EXPECT_EQ(std::count(counters.begin(), counters.end(), 0), static_cast<long>(counters.size()));
}

}  // namespace
