// The foundation substitute and the devices, proven by booting the probe guest: its
// services as the standard has them and as the scenario's faults bend them, the records read
// back, the timer, the TPM, the HOB list and the devices' answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "ProbeBoard.h"
#include "ProbeProtocol.h"
#include "emu/report/Json.h"
#include "emu/scenario/Read.h"
#include "image/Te.h"

namespace {

using nlohmann::json;
using namespace emu_test;

// Boots the probe guest once per case and checks the report against what the guest saw. Boot takes
// the action and, where needed, a scenario in JSON; Results gives the values the guest reported by
// slot, and Events picks the trace entries of one kind. A test thus compares the guest's view, the
// trace and the scenario with each other. Results are held in a map, so a slot that the guest did
// not write reads as 0. In most table tests the rows differ only in the scenario and the expected
// values.
TEST(Board, UnsupportedServiceAndUnlistedPortAnswerAndGoOn) {
  EXPECT_EQ(Boot(kProbeUnsupportedService).status, 0x80000003u);
  EXPECT_EQ(Results(Boot(kProbeUnlistedPort))[0], 0xFFu);
  // The out pointer leads into the image, and the call is expected to answer with an error status
  // that the guest can return.
  emu::Report r = Boot(kProbeLocateIntoImage);
  EXPECT_EQ(r.status, 0x80000002u);
}

TEST(Board, GetVariableFollowsTheStandardAndTheFaults) {
  // The data is hex in memory order, so the guest, reading a little-endian dword, sees 0x04030201.
  const json four = {{"name", "Probe"}, {"guid", kProbeGuid}, {"data", "01020304"}};
  const json eight = {{"name", "Probe"}, {"guid", kProbeGuid}, {"data", "0102030405060708"}};
  // Builds a list with one fault for the call of the given number, counted from 1. The probe makes
  // a single call, so a fault on call 2 does not take effect.
  auto fault = [](uint32_t call, uint32_t status, bool afterWork = false) {
    return json::array({{{"service", "GetVariable"},
                         {"call", call},
                         {"status", status},
                         {"after_work", afterWork}}});
  };
  struct Case {
    const char* name;
    json scenario;
    uint32_t status, size,
        data;  // what the guest saw: status, DataSize after, buffer's first 4 bytes
  };
  // The probe passes DataSize 4, so 4 bytes fit and 8 do not. A faulted status of 2, a warning,
  // still delivers the data, while 0x80000007, an error, leaves size and buffer alone unless
  // after_work is set. When the work itself ends in BUFFER_TOO_SMALL, a replaced status keeps its
  // outputs: size 8, buffer untouched. The 2-byte variable gives 0x0B0A because the upper bytes
  // keep the guest's zeros.
  const Case cases[] = {
      {"absent", json::object(), kNotFound, 4, 0},
      {"other vendor GUID",
       {{"variables", {{{"name", "Probe"}, {"guid", kPolicyGuid}, {"data", "01020304"}}}}},
       kNotFound,
       4,
       0},
      {"other name",
       {{"variables", {{{"name", "Probe2"}, {"guid", kProbeGuid}, {"data", "01"}}}}},
       kNotFound,
       4,
       0},
      {"too large for the buffer", {{"variables", {eight}}}, kBufferTooSmall, 8, 0},
      {"fits exactly", {{"variables", {four}}}, 0, 4, 0x04030201},
      {"shorter than the buffer",
       {{"variables", {{{"name", "Probe"}, {"guid", kProbeGuid}, {"data", "0a0b"}}}}},
       0,
       2,
       0x0B0A},
      {"warning does the work", {{"variables", {four}}, {"faults", fault(1, 2)}}, 2, 4, 0x04030201},
      {"warning keeps BUFFER_TOO_SMALL's outputs",
       {{"variables", {eight}}, {"faults", fault(1, 2)}},
       2,
       8,
       0},
      {"error does nothing",
       {{"variables", {four}}, {"faults", fault(1, 0x80000007)}},
       0x80000007,
       4,
       0},
      {"error after the work",
       {{"variables", {four}}, {"faults", fault(1, 0x80000007, true)}},
       0x80000007,
       4,
       0x04030201},
      {"success after the work keeps BUFFER_TOO_SMALL's outputs",
       {{"variables", {eight}}, {"faults", fault(1, 0, true)}},
       0,
       8,
       0},
      {"fault on a later call",
       {{"variables", {four}}, {"faults", fault(2, 0x80000007)}},
       0,
       4,
       0x04030201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Report r = Boot(kProbeGetVariable, c.scenario);
    // The macro evaluates the streamed part only on failure, so violations[0] is not touched when
    // the list is empty.
    EXPECT_TRUE(r.violations.empty()) << r.violations[0];
    std::map<uint32_t, uint64_t> results = Results(r);
    EXPECT_EQ(results[0], c.status);
    EXPECT_EQ(results[1], c.size);
    EXPECT_EQ(results[2], c.data);
    std::vector<const emu::Event*> calls = Events(r, emu::EventKind::GetVariable);
    // Must stop the test on a mismatch, because the lines below index calls[0].
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->name, "Probe");
    EXPECT_EQ(emu::GuidText(*calls[0]->guid), kProbeGuid);
    // The trace keeps the DataSize passed in, which stays 4 even where the guest reads 8
    // afterwards.
    EXPECT_EQ(calls[0]->value, 4u);
    EXPECT_TRUE(calls[0]->hasBuffer);
    EXPECT_EQ(calls[0]->status, c.status);
  }
}

// Both rows expect the same records, so these are read from the descriptor that was offered, even
// when InstallPpi refuses it.
TEST(Board, RecordsAreReadThroughTheInstalledDescriptor) {
  struct Case {
    const char* name;
    json scenario;
    bool installed;
  };
  const Case cases[] = {
      {"accepted", json::object(), true},
      {"refused by a fault",
       {{"faults", {{{"service", "InstallPpi"}, {"call", 1}, {"status", 0x80000002}}}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Report r = Boot(kProbeInstallPolicy, c.scenario);
    EXPECT_TRUE(r.violations.empty());
    EXPECT_EQ(r.installed, c.installed);
    json j = emu::ReportToJson(r);
    EXPECT_EQ(j["descriptor_guid"], kPolicyGuid);
    ASSERT_TRUE(r.records.header && r.records.platform && r.records.s3Buffer);
    EXPECT_EQ(j["header_address"], r.records.header->address);
    // The last index is 22, or 0x16, where the probe put the value 0x16.
    EXPECT_EQ(r.records.header->bytes.size(), 23u);
    EXPECT_EQ(r.records.header->bytes[0], 0x19);
    EXPECT_EQ(r.records.header->bytes[0x16], 0x16);
    // Sixteen hex digits are 8 bytes: four zeros, then Dword04 in memory order.
    EXPECT_EQ(j["records"]["platform"].get<std::string>().substr(0, 16), "0000000001020304");
    EXPECT_TRUE(j["records"]["mode"].is_null());    // null pointer
    EXPECT_TRUE(j["records"]["memory"].is_null());  // not the start of a pool block
    EXPECT_EQ(j["records"]["s3_buffer"], "a0a1a2");
    // The descriptor starts with its flags, 0x80000010, stored low byte first.
    EXPECT_EQ(j["records"]["descriptor"].get<std::string>().substr(0, 8), "10000080");
  }
}

// A block is read at its own size: an S3 buffer of 0 bytes is an empty record, not a missing
// one (found by booting arbitrary images).
TEST(Board, AnEmptyPoolBlockIsAnEmptyRecord) {
  emu::Report r = Boot(kProbeEmptyS3Buffer);
  EXPECT_TRUE(r.violations.empty());
  // The record has to be present before its bytes can be found empty; a missing one fails here.
  ASSERT_TRUE(r.records.s3Buffer.has_value());
  EXPECT_TRUE(r.records.s3Buffer->bytes.empty());
  EXPECT_EQ(emu::ReportToJson(r)["records"]["s3_buffer"], "");
}

TEST(Board, TimerReadingsAdvanceAndCountAsPolling) {
  struct Case {
    uint32_t start;
    size_t reads;  // the probe polls until 300 ticks passed or the counter wrapped
    uint64_t last;
  };
  // Each reading advances the counter by 3. From 0x100 it takes 100 steps to gain 300 ticks, which
  // with the first reading makes 101 reads. From 0xFFFFFE the next value is 0x1000001, cut to 24
  // bits as 1, and the probe's 32-bit difference then ends the loop at once.
  const Case cases[] = {
      {0x100, 101, 0x100 + 300},
      {0xFFFFFE, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // The probe only reads port 0x408 and does not set up the bridge itself, so the scenario
    // supplies these registers.
    json scenario = {{"pci",
                      {{{"bus", 0},
                        {"device", 31},
                        {"function", 0},
                        {"register", 0x40},
                        {"width", 32},
                        {"value", 0x401}},
                       {{"bus", 0},
                        {"device", 31},
                        {"function", 0},
                        {"register", 0x44},
                        {"width", 8},
                        {"value", 0x80}}}},
                     {"acpi_timer", {{"start", c.start}}}};
    emu::Report r = Boot(kProbeTimerPoll, scenario);
    EXPECT_TRUE(r.violations.empty());
    std::vector<const emu::Event*> reads = Events(r, emu::EventKind::CpuIoIoRead32);
    ASSERT_EQ(reads.size(), c.reads);
    EXPECT_EQ(reads[0]->address, 0x408u);
    EXPECT_EQ(reads[0]->value, c.start);
    EXPECT_EQ(reads.back()->value, c.last);
    EXPECT_EQ(r.metrics.timerReads, c.reads);
    // Each read counts for 3 ticks of the 3.579545 MHz timer, and the division truncates: 101
    // reads are 303 ticks or 84 microseconds, 2 reads are 6 ticks or 1.
    EXPECT_EQ(r.metrics.virtualUs, 3 * c.reads * 1000000 / 3579545);
    // Instructions spent polling are left out of the second count, so it has to be strictly
    // smaller.
    EXPECT_LT(r.metrics.instructionsOutsidePoll, r.metrics.instructions);
  }
}

TEST(Board, TpmAccessReadsRepeatTheLastValue) {
  struct Case {
    json scenario;
    std::vector<uint64_t> reads;
  };
  // Without a tpm_access list each read gives 0xFF. The two-value list is shorter than the three
  // reads, so the third repeats 0x81.
  const Case cases[] = {
      {json::object(), {0xFF, 0xFF, 0xFF}},
      {{{"tpm_access", {0, 0x81}}}, {0, 0x81, 0x81}},
  };
  for (const Case& c : cases) {
    std::map<uint32_t, uint64_t> results = Results(Boot(kProbeTpm, c.scenario));
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ((std::vector<uint64_t>{results[0], results[1], results[2]}), c.reads);
  }
}

TEST(Board, HobListIsHandedOutAsTheScenarioBuiltIt) {
  struct Case {
    const char* name;
    json scenario;
    uint32_t status;
    uint64_t list, firstDword;
  };
  // A HOB begins with a 16-bit type and a 16-bit length, so 0x00200004 is type 4 with length 32: 8
  // bytes of header, 16 of GUID and 4 of data make 28, rounded up to a multiple of 8. In the error
  // row the guest's pointer stays null and slot 1 is not written, so both read as 0.
  const Case cases[] = {
      {"GUID HOB",
       {{"hobs", {{{"type", 4}, {"guid", kPolicyGuid}, {"data", "11223344"}}}}},
       0,
       0xFEDF0100,
       0x00200004},
      {"raw bytes", {{"raw_hob_list", "78563412"}}, 0, 0xFEDF0100, 0x12345678},
      {"error status writes nothing", {{"hob_list_status", kNotFound}}, kNotFound, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Report r = Boot(kProbeHobList, c.scenario);
    std::map<uint32_t, uint64_t> results = Results(r);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(results[0], c.list);
    EXPECT_EQ(results[1], c.firstDword);
  }
}

TEST(Board, DevicesAnswerFromTheScenario) {
  emu::Report r = Boot(kProbeDevices, {{"gpio_high", {3, 33, 95}},
                                       {"cmos", {{{"offset", 0x33}, {"value", 7}}}},
                                       {"board_window", {{{"offset", 0x45}, {"value", 4}}}},
                                       {"cpuid", {{"eax", 0x206A6}, {"ecx", 0x40}}}});
  EXPECT_TRUE(r.violations.empty());
  std::map<uint32_t, uint64_t> results = Results(r);
  // Each of the three port reads covers 32 pins: pin 3 is bit 3 of the first, 33 is bit 1 of the
  // second and 95 is bit 31 of the third.
  EXPECT_EQ(results[0], 0x8u);
  EXPECT_EQ(results[1], 0x2u);
  EXPECT_EQ(results[2], 0x80000000u);
  EXPECT_EQ(results[3], 6u);  // the CMOS write was kept
  EXPECT_EQ(results[4], 4u);
  EXPECT_EQ(results[5], 0x206A6u);
  EXPECT_EQ(results[6], 0x40u);
  ASSERT_EQ(r.boardWindowWrites.size(), 1u);
  // The guest wrote to 0xFF7081C5; the recorded offset is the low byte of that address.
  EXPECT_EQ(r.boardWindowWrites[0].offset, 0xC5);
  EXPECT_EQ(r.boardWindowWrites[0].value, 3);
  std::vector<const emu::Event*> cpuid = Events(r, emu::EventKind::Cpuid);
  ASSERT_EQ(cpuid.size(), 1u);
  EXPECT_EQ(cpuid[0]->address, 1u);
}

// The trace keeps the pointer arguments as passed: LocatePpi's Descriptor and GetVariable's
// Attributes (both delivered to), the CPU I/O PPI's This.
TEST(Board, TheTraceKeepsThePointerArguments) {
  emu::Report r =
      Boot(kProbePointerArguments,
           {{"variables", {{{"name", "Probe"}, {"guid", kProbeGuid}, {"data", "01"}}}}});
  EXPECT_TRUE(r.violations.empty()) << r.violations[0];
  std::map<uint32_t, uint64_t> results = Results(r);
  std::vector<const emu::Event*> locates = Events(r, emu::EventKind::LocatePpi);
  std::vector<const emu::Event*> reads = Events(r, emu::EventKind::GetVariable);
  ASSERT_EQ(locates.size(), 1u);
  ASSERT_EQ(reads.size(), 1u);
  // Rules out a missing slot, which would read as 0 and could match an empty pointer argument in
  // the trace.
  EXPECT_NE(results[0], 0u);
  EXPECT_EQ(locates[0]->pointerArgument, results[0]);
  EXPECT_EQ(reads[0]->pointerArgument, results[1]);
  EXPECT_NE(results[2], 0u) << "no descriptor delivered";

  emu::Report tpm = Boot(kProbeTpm);
  std::vector<const emu::Event*> cpuIo = Events(tpm, emu::EventKind::CpuIoMemRead8);
  ASSERT_EQ(cpuIo.size(), 3u);
  // The test does not know the address of the CPU I/O PPI, so it asks only that it is set and the
  // same in all three calls.
  for (const emu::Event* e : cpuIo) {
    EXPECT_NE(e->pointerArgument, 0u);
    EXPECT_EQ(e->pointerArgument, cpuIo[0]->pointerArgument);
  }
}

}  // namespace
