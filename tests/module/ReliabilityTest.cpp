// Every foundation call failing in turn, and a catalogue of malformed inputs, on the built
// image: each boot ends, raises no violation and gives the decided result.
#include <gtest/gtest.h>

#include "ModuleBoot.h"

namespace moduletest {
namespace {

constexpr uint32_t kDeviceError = 0x80000007u;
constexpr uint32_t kWarning = 0x00000001u;

// The status and installation that a fault on the call-th call of service must give.
struct Outcome {
  uint32_t status;
  bool installed;
};

Outcome Expected(const std::string& service, int call, uint32_t status, bool afterWork) {
  if (service == "AllocatePool" && call <= 6 && status == kDeviceError) {
    return {emu::kEfiOutOfResources, false};
  }
  if (service == "InstallPpi") {
    return {status, status == kWarning || afterWork};
  }
  return {0, true};
}

// The header's constant bytes, and every block pointer at a pool block of its own.
void ExpectWellFormedPolicy(const Json& report) {
  const Json& records = report["records"];
  ASSERT_TRUE(records["header"].is_string());
  EXPECT_EQ(records["header"].get<std::string>().substr(0, 2), "19");
  EXPECT_EQ(records["header"].get<std::string>().substr(0x15 * 2), "b401");
  for (const char* block : {"platform", "mode", "memory", "array"}) {
    EXPECT_TRUE(records[block].is_string()) << block;
  }
}

TEST(FaultMatrix, EveryFoundationCallFailingInTurn) {
  for (const char* board : {"default.json", "every-path.json"}) {
    Json clean = Boot(LoadScenario(board));
    std::map<std::string, int> calls;
    for (const Json& event : clean["trace"]) {
      calls[event["event"]]++;
    }
    for (const char* service :
         {"LocatePpi", "GetVariable", "GetHobList", "AllocatePool", "InstallPpi"}) {
      ASSERT_GT(calls[service], 0) << board << " " << service;
      for (int call = 1; call <= calls[service]; call++) {
        for (auto [status, afterWork] :
             {std::pair{kDeviceError, false}, {kWarning, false}, {kDeviceError, true}}) {
          Json scenario = LoadScenario(board);
          scenario["faults"] = {afterWork ? FaultAfterWork(service, call, status)
                                          : Fault(service, call, status)};
          Json report = Boot(scenario);
          SCOPED_TRACE(::testing::Message() << board << ": " << scenario["faults"][0].dump());
          ASSERT_FALSE(report["status"].is_null()) << "the boot did not return";
          Outcome outcome = Expected(service, call, status, afterWork);
          EXPECT_EQ(report["status"], outcome.status);
          EXPECT_EQ(report["installed"], outcome.installed);
          if (outcome.status != emu::kEfiOutOfResources) {
            ExpectWellFormedPolicy(report);
          } else {
            EXPECT_TRUE(Events(report, "InstallPpi").empty());
          }
        }
      }
    }
  }
}

TEST(MalformedInputs, Catalogue) {
  // Setup sizes on a board whose straps make the board mode read "Setup" itself.
  for (int size : {0, 1, 402, 403, 831, 832, 899, 900, 901}) {
    Json scenario = PlainBoard();
    scenario["gpio_high"] = {64};
    scenario["variables"] = {SetupVariable({}, size)};
    Json report = Boot(scenario);
    SCOPED_TRACE("Setup of " + std::to_string(size) + " bytes");
    size_t delivered = size <= 900 ? size : 0;
    Json expected = RecordsForSetupPrefix(delivered);
    for (const char* block : {"platform", "memory", "array"}) {
      EXPECT_EQ(report["records"][block], expected[block]) << block;
    }
    std::string mode = report["records"]["mode"];
    int boardMode = size >= 403 && size <= 900 ? 402 % 256 : 4;
    std::string flags = boardMode == 4 ? "010100" : "000000";
    EXPECT_EQ(mode.substr(10, 6), flags);
    EXPECT_EQ(Events(report, "MmioWrite").back()["value"], boardMode);
  }

  // "S3RestoreDataVariable" sizes: the bytes it has, zeros after; too long gives zeros.
  struct S3Case {
    std::string data;
    std::string words;  // memory block bytes 0x31..0x34 then 0x48..0x4B
  } s3Cases[] = {{"", "0000000000000000"},
                 {"01020304050607", "0102030405060700"},
                 {"0102030405060708", "0102030405060708"},
                 {"010203040506070809", "0000000000000000"}};
  for (const S3Case& c : s3Cases) {
    Json scenario = PlainBoard();
    scenario["variables"].push_back(
        {{"name", "S3RestoreDataVariable"}, {"guid", kS3Guid}, {"data", c.data}});
    Json report = Boot(scenario);
    std::string memory = report["records"]["memory"];
    EXPECT_EQ(memory.substr(0x31 * 2, 8) + memory.substr(0x48 * 2, 8), c.words) << c.data;
  }

  // "MrcS3RestoreVariable" sizes: the pool gives 1 byte and 64 KiB, not 200 KiB.
  for (int size : {1, 65536, 200 * 1024}) {
    Json scenario = PlainBoard();
    scenario["variables"].push_back(
        {{"name", "MrcS3RestoreVariable"}, {"guid", kS3Guid}, {"size", size}, {"pattern", 0x5A}});
    Json report = Boot(scenario);
    SCOPED_TRACE("MrcS3RestoreVariable of " + std::to_string(size) + " bytes");
    EXPECT_EQ(report["status"], 0);
    std::vector<Json> allocations = Events(report, "AllocatePool");
    ASSERT_EQ(allocations.size(), 7u);
    EXPECT_EQ(allocations[6]["size"], size);
    if (size <= 65536) {
      std::vector<uint8_t> buffer = Unhex(report["records"]["s3_buffer"]);
      EXPECT_EQ(buffer.size(), static_cast<size_t>(size));
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), size);
    } else {
      EXPECT_EQ(allocations[6]["status"], emu::kEfiOutOfResources);
      EXPECT_TRUE(report["records"]["s3_buffer"].is_null());
      EXPECT_EQ(Events(report, "GetVariable").size(), 3u) << "no read after a failed allocation";
    }
  }

  // Absent devices: every configuration register, window byte, port and timer read is all ones,
  // and the TPM reads all ones once it has asked for one wait, so that the wait reads them too.
  {
    Json scenario = PlainBoard();
    scenario["cpuid"] = {{"eax", 0x000206A6}, {"ebx", 0}, {"ecx", 0xFFFFFFFFu}, {"edx", 0}};
    scenario["pci"] = Json::array();
    for (auto [function, reg, width] :
         {std::tuple{testsupport::kHostBridge, CAPABILITY_REGISTER, 32},
          {testsupport::kLpcBridge, PM_BASE_REGISTER, 32},
          {testsupport::kLpcBridge, PM_DECODE_REGISTER, 8},
          {testsupport::kLpcBridge, SMX_STATUS_REGISTER, 16}}) {
      scenario["pci"].push_back(
          testsupport::PciRegister(function, reg, width, (1ull << width) - 1));
    }
    scenario["board_window"] = {{{"offset", 0x45}, {"value", 0xFF}}};
    scenario["gpio_high"] = Json::array();
    for (int gpio = 0; gpio < 96; gpio++) {
      scenario["gpio_high"].push_back(gpio);
    }
    scenario["cmos"] = {{{"offset", 0x33}, {"value", 0xFF}}, {{"offset", 0x3E}, {"value", 0xFF}}};
    scenario["tpm_access"] = {0x00, 0xFF};
    scenario["acpi_timer"] = {{"present", false}};
    Json report = Boot(scenario);
    EXPECT_EQ(report["status"], 0);
    // Decode bit 7 reads set, so nothing is programmed; the base's bits 15:7 give port 0xFF88,
    // whose first reading of all ones already passes the target.
    for (const Json& write : Events(report, "MmioWrite")) {
      uint32_t address = write["address"];
      EXPECT_FALSE(address >= 0xE0000000u && address < 0xF0000000u) << "a register written";
    }
    std::vector<Json> timer = Events(report, "CpuIoIoRead32");
    ASSERT_EQ(timer.size(), 1u);
    EXPECT_EQ(timer[0]["port"], 0xFF88);
    EXPECT_EQ(timer[0]["value"], 0xFFFFFFFFu);
    EXPECT_EQ(report["records"]["memory"].get<std::string>().substr(2, 4), "0000")
        << "Setup byte 491 is 235: no rate";
    EXPECT_EQ(Events(report, "Wrmsr").size(), 1u) << "no TPM: the MSR is cleared";
  }

  // A stuck and a backwards-running timer during the TPM poll: each wait still ends.
  for (auto [name, ticks, readsPerWait] :
       {std::tuple{"stuck", 0, 1000}, {"backwards", 0xFFFFFD, 2}}) {
    Json scenario = PlainBoard();
    scenario["cpuid"] = {{"eax", 0x000206A6}, {"ebx", 0}, {"ecx", 1 << 6}, {"edx", 0}};
    scenario["pci"] = {
        testsupport::PciRegister(testsupport::kLpcBridge, SMX_STATUS_REGISTER, 16, 0x20)};
    scenario["cmos"] = {{{"offset", 0x3E}, {"value", 4}}};
    scenario["tpm_access"] = {0, 0, 0x80};
    scenario["acpi_timer"] = {{"start", 0x5000}, {"ticks_per_read", ticks}};
    Json report = Boot(scenario);
    SCOPED_TRACE(name);
    EXPECT_EQ(report["metrics"]["timer_reads"], 2 * readsPerWait);
    EXPECT_TRUE(Events(report, "Wrmsr").empty());
  }
}

}  // namespace
}  // namespace moduletest
