// Coverage-guided fuzzing of whole boots. The input bytes choose a board the way a scenario
// file would describe it (HOB list, variables, device values, failing foundation calls); the
// module image boots on it in-process on one board reused for every input. Any violation, a
// boot that did not return, or a hang ends the run with the scenario printed as JSON, so that
// `peirun IMAGE --scenario FILE` replays it.
//
// libFuzzer's own coverage covers only the host code (the emulator). The module's coverage
// comes from the board: every instruction it executes bumps one of the counters below, which
// libFuzzer reads as extra features.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "ModuleImage.h"
#include "emu/boot/Board.h"
#include "emu/platform/DeviceMap.h"
#include "emu/report/Report.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"
#include "image/Guid.h"
#include "image/Guids.h"
#include "image/Hex.h"
#include "image/Te.h"

namespace {

using image::HexBytes;
using nlohmann::json;

// One counter per image byte offset; the module image is a few KiB.
constexpr size_t kCoverageSize = 16384;
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t moduleCoverage[kCoverageSize];

// Far above any boot the generator below allows: the longest (a TPM that never answers,
// polled 750 times with a fast timer; zeroing a pool-sized S3 buffer) stay under 200,000.
constexpr uint64_t kInstructionBudget = 20'000'000;

const std::string kBoardTableGuid = image::GuidText(image::kBoardTableHobGuid);
const std::string kSetupGuid = image::GuidText(image::kSetupVariableGuid);
const std::string kS3Guid = image::GuidText(image::kS3VariableGuid);
constexpr const char* kOtherGuid = "01234567-89AB-CDEF-0123-456789ABCDEF";

constexpr uint16_t kGuidHobType = 4;
constexpr uint16_t kEndOfHobListType = 0xFFFF;
constexpr uint32_t kSmxSignature = 0x000206A6;
constexpr uint32_t kCpuidEcxSmx = 1u << 6;
constexpr uint32_t kPoolSize = 128 * 1024;

// Setup bytes the module reads; pokes land on them half of the time.
constexpr uint16_t kSetupOptionOffsets[] = {277, 402, 405, 407, 408, 491, 492, 510,
                                            511, 512, 516, 518, 519, 520, 521, 831};

// Foundation answers: errors, warnings, and success without the work done.
constexpr uint32_t kStatuses[] = {0x80000001, 0x80000002, 0x80000003, 0x80000005, 0x80000007,
                                  0x80000009, 0x8000000E, 0x80000015, 1,          2,
                                  3,          4,          0};

constexpr const char* kServices[] = {"LocatePpi", "GetVariable", "GetHobList", "AllocatePool",
                                     "InstallPpi"};

template <typename T, size_t N>
T Pick(FuzzedDataProvider& in, const T (&choices)[N]) {
  return choices[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// True one time in `n`.
bool OneIn(FuzzedDataProvider& in, unsigned n) {
  return in.ConsumeIntegralInRange<unsigned>(1, n) == 1;
}

// A registry-form GUID with one hex digit changed, so that one half of it still matches.
std::string NearMiss(FuzzedDataProvider& in, std::string guid) {
  size_t at;
  do {
    at = in.ConsumeIntegralInRange<size_t>(0, guid.size() - 1);
  } while (guid[at] == '-');
  guid[at] = guid[at] == '0' ? '1' : '0';
  return guid;
}

std::string BoardTableName(FuzzedDataProvider& in) {
  return OneIn(in, 4) ? NearMiss(in, kBoardTableGuid) : kBoardTableGuid;
}

std::vector<uint8_t> RandomBytes(FuzzedDataProvider& in, size_t maxSize) {
  return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, maxSize));
}

// A HobLength other than the natural one: below the header (0-7), a GUID HOB cut inside
// its name (8-23), or a little longer than its content.
uint16_t OddHobLength(FuzzedDataProvider& in, size_t natural) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return in.ConsumeIntegralInRange<uint16_t>(0, 7);
    case 1:
      return in.ConsumeIntegralInRange<uint16_t>(8, 23);
    default:
      return static_cast<uint16_t>(natural + in.ConsumeIntegralInRange<size_t>(1, 40));
  }
}

json TypedHob(FuzzedDataProvider& in) {
  constexpr uint16_t kTypes[] = {1, 2, 3, 5, 6, 7, 0xFFFE, kEndOfHobListType};
  json hob;
  size_t natural = 8;
  if (!OneIn(in, 3)) {
    hob["type"] = kGuidHobType;
    hob["guid"] = OneIn(in, 5) ? std::string(kOtherGuid) : BoardTableName(in);
    natural = 24;
  } else {
    hob["type"] = OneIn(in, 4) ? in.ConsumeIntegral<uint16_t>() : Pick(in, kTypes);
    if (hob["type"] == kGuidHobType) hob["guid"] = BoardTableName(in);
  }
  std::vector<uint8_t> data = RandomBytes(in, 72);
  natural += data.size();
  hob["data"] = HexBytes(data);
  if (OneIn(in, 4)) hob["length"] = OddHobLength(in, natural);
  return hob;
}

void AppendU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// Exact list bytes: records of any type with any header bytes and content, each as long as
// its HobLength says, and always an end-of-list HOB after them.
std::vector<uint8_t> RawHobList(FuzzedDataProvider& in) {
  std::vector<uint8_t> list;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    uint16_t type = OneIn(in, 2) ? kGuidHobType : in.ConsumeIntegral<uint16_t>();
    if (type == kEndOfHobListType) continue;
    std::vector<uint8_t> body = RandomBytes(in, 64);
    if (type == kGuidHobType && !OneIn(in, 3)) {
      const image::Guid name = *image::ParseGuid(BoardTableName(in));
      const auto* bytes = reinterpret_cast<const uint8_t*>(&name);
      body.insert(body.begin(), bytes, bytes + sizeof name);
    }
    AppendU16(list, type);
    AppendU16(list, static_cast<uint16_t>(8 + body.size()));
    for (int i = 0; i < 4; ++i) list.push_back(in.ConsumeIntegral<uint8_t>());
    list.insert(list.end(), body.begin(), body.end());
  }
  AppendU16(list, kEndOfHobListType);
  AppendU16(list, 8);
  list.insert(list.end(), 4, 0);
  return list;
}

void AddHobs(FuzzedDataProvider& in, json& s) {
  if (OneIn(in, 6)) {
    s["raw_hob_list"] = HexBytes(RawHobList(in));
  } else {
    s["hobs"] = json::array();
    for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) s["hobs"].push_back(TypedHob(in));
  }
  if (OneIn(in, 8)) s["hob_list_status"] = Pick(in, kStatuses);
}

// `size` bytes given as data when small, otherwise as a pattern with a few bytes set.
json Variable(FuzzedDataProvider& in, const char* name, std::string vendor, size_t size,
              std::span<const uint16_t> hints = {}) {
  json v{{"name", name}, {"guid", OneIn(in, 10) ? NearMiss(in, vendor) : vendor}};
  if (size <= 64) {
    std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(size);
    data.resize(size, 0);
    v["data"] = HexBytes(data);
    return v;
  }
  v["size"] = size;
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      v["pattern"] = "zero";
      break;
    case 1:
      v["pattern"] = "index";
      break;
    default:
      v["pattern"] = in.ConsumeIntegral<uint8_t>();
      break;
  }
  json bytes = json::array();
  for (int n = in.ConsumeIntegralInRange(0, 12); n > 0; --n) {
    size_t offset = !hints.empty() && OneIn(in, 2)
                        ? hints[in.ConsumeIntegralInRange<size_t>(0, hints.size() - 1)]
                        : in.ConsumeIntegralInRange<size_t>(0, size - 1);
    if (offset >= size) continue;
    uint8_t value =
        OneIn(in, 2) ? in.ConsumeIntegralInRange<uint8_t>(0, 7) : in.ConsumeIntegral<uint8_t>();
    bytes.push_back({{"offset", offset}, {"value", value}});
  }
  if (!bytes.empty()) v["bytes"] = bytes;
  return v;
}

void AddVariables(FuzzedDataProvider& in, json& s) {
  if (OneIn(in, 10)) s["variable_service"] = false;
  json vars = json::array();
  if (!OneIn(in, 6)) {
    constexpr size_t kSizes[] = {0, 1, 402, 403, 520, 899, 900, 901, 1000};
    size_t size = OneIn(in, 2) ? Pick(in, kSizes) : in.ConsumeIntegralInRange<size_t>(0, 1000);
    vars.push_back(Variable(in, "Setup", kSetupGuid, size, kSetupOptionOffsets));
  }
  if (!OneIn(in, 4)) {
    constexpr size_t kSizes[] = {0, 4, 7, 8, 9, 16};
    size_t size = OneIn(in, 2) ? Pick(in, kSizes) : in.ConsumeIntegralInRange<size_t>(0, 64);
    vars.push_back(Variable(in, "S3RestoreDataVariable", kS3Guid, size));
  }
  if (!OneIn(in, 4)) {
    constexpr size_t kSizes[] = {1,
                                 64,
                                 300,
                                 70 * 1024,
                                 kPoolSize - 0x200,
                                 kPoolSize - 8,
                                 kPoolSize,
                                 kPoolSize + 1,
                                 3 * kPoolSize / 2};
    size_t size = OneIn(in, 2) ? Pick(in, kSizes) : in.ConsumeIntegralInRange<size_t>(0, 2048);
    vars.push_back(Variable(in, "MrcS3RestoreVariable", kS3Guid, size));
  }
  if (!vars.empty()) s["variables"] = vars;
}

json Pci(uint8_t device, uint16_t reg, unsigned width, uint32_t value) {
  return {{"bus", 0},        {"device", device}, {"function", 0},
          {"register", reg}, {"width", width},   {"value", value}};
}

// CPUID, configuration registers, straps, windows, CMOS, the ACPI timer and the TPM.
void AddDevices(FuzzedDataProvider& in, json& s) {
  uint32_t eax = in.ConsumeIntegral<uint32_t>();
  if (!OneIn(in, 3)) eax = (eax & ~0x0FFF0FFFu) | kSmxSignature;  // only the masked-off bits vary
  uint32_t ecx = in.ConsumeIntegral<uint32_t>();
  ecx = OneIn(in, 4) ? ecx & ~kCpuidEcxSmx : ecx | kCpuidEcxSmx;
  s["cpuid"] = {{"eax", eax},
                {"ebx", in.ConsumeIntegral<uint32_t>()},
                {"ecx", ecx},
                {"edx", in.ConsumeIntegral<uint32_t>()}};

  json pci = json::array();
  if (!OneIn(in, 5)) pci.push_back(Pci(0, 0xE4, 32, in.ConsumeIntegral<uint32_t>()));
  if (OneIn(in, 2))
    pci.push_back(
        Pci(emu::kLpcBridge.device, emu::kPmBaseRegister, 32, in.ConsumeIntegral<uint32_t>()));
  if (OneIn(in, 2))
    pci.push_back(
        Pci(emu::kLpcBridge.device, emu::kPmControlRegister, 8, in.ConsumeIntegral<uint8_t>()));
  if (!OneIn(in, 4)) pci.push_back(Pci(31, 0xA2, 16, in.ConsumeIntegral<uint16_t>()));
  s["pci"] = pci;

  json gpio = json::array();
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n)
    gpio.push_back(OneIn(in, 2) ? (OneIn(in, 2) ? 16 : 64) : in.ConsumeIntegralInRange(0, 95));
  s["gpio_high"] = gpio;

  s["board_window"] = json::array(
      {{{"offset", 0x45}, {"value", OneIn(in, 3) ? 4 : in.ConsumeIntegral<uint8_t>()}}});
  s["cmos"] = json::array({{{"offset", 0x33}, {"value", in.ConsumeIntegral<uint8_t>()}},
                           {{"offset", 0x3E}, {"value", in.ConsumeIntegral<uint8_t>()}}});

  // Each wait of the TPM poll is 3580 ticks. A timer that advances at least 4096 ticks per
  // reading, or runs backwards, ends it within a few readings; a stopped or slow one takes
  // about a thousand, so with it the TPM answers within a few reads.
  constexpr uint32_t kFastTicks[] = {1u << 12, 1u << 16, 1u << 20, 0x7FFFFF,
                                     0x800000, 0xFFFFFD, 0xFFFFFF};
  constexpr uint32_t kSlowTicks[] = {0, 3};
  bool slow = OneIn(in, 4);
  uint32_t ticks = slow           ? Pick(in, kSlowTicks)
                   : OneIn(in, 2) ? Pick(in, kFastTicks)
                                  : in.ConsumeIntegralInRange<uint32_t>(1u << 12, 0xFFFFFF);
  constexpr uint32_t kStarts[] = {0, 0xFFFFFF, 0xFFF000, 0x800000};
  uint32_t start =
      OneIn(in, 2) ? Pick(in, kStarts) : in.ConsumeIntegralInRange<uint32_t>(0, 0xFFFFFF);
  bool timerPresent = !OneIn(in, 16);
  s["acpi_timer"] = {{"present", timerPresent}, {"start", start}, {"ticks_per_read", ticks}};

  if (!OneIn(in, 4)) {
    constexpr uint8_t kAccess[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFF};
    json reads = json::array();
    for (int n = in.ConsumeIntegralInRange(1, 4); n > 0; --n)
      reads.push_back(OneIn(in, 2) ? Pick(in, kAccess) : in.ConsumeIntegral<uint8_t>());
    // Valid (bit 7) or absent (0xFF) at the last read ends the poll.
    if (slow || !timerPresent) reads.back() = reads.back().get<uint8_t>() | 0x80;
    s["tpm_access"] = reads;
  }
}

void AddFaults(FuzzedDataProvider& in, json& s) {
  json faults = json::array();
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    json f{{"service", Pick(in, kServices)},
           {"call", in.ConsumeIntegralInRange(1, 8)},
           {"status", Pick(in, kStatuses)}};
    bool repeated = false;
    for (const json& g : faults)
      repeated = repeated || (g["service"] == f["service"] && g["call"] == f["call"]);
    if (!repeated) faults.push_back(f);
  }
  if (!faults.empty()) s["faults"] = faults;
}

json Generate(FuzzedDataProvider& in) {
  json s{{"instruction_budget", kInstructionBudget}};
  AddFaults(in, s);
  AddDevices(in, s);
  AddVariables(in, s);
  AddHobs(in, s);
  return s;
}

const image::TeImage* moduleImage = nullptr;

[[noreturn]] void Fail(const json& scenario, const std::string& why,
                       const emu::Report* report = nullptr) {
  std::fprintf(stderr, "scenario_fuzz: %s\nscenario: %s\n", why.c_str(), scenario.dump().c_str());
  if (report)
    for (const std::string& v : report->violations)
      std::fprintf(stderr, "violation: %s\n", v.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* path = std::getenv("MODULE_TE_PATH");
  try {
    static const image::TeImage te =
        image::TeImage::Parse(path ? image::ReadFile(path) : fuzz::ModuleImage());
    moduleImage = &te;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scenario_fuzz: cannot load the module image %s: %s\n",
                 path ? path : "built in", e.what());
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static emu::Board board;
  board.SetCoverageCounters(moduleCoverage, kCoverageSize);

  FuzzedDataProvider in(data, size);
  const json scenario = Generate(in);
  emu::Scenario parsed;
  try {
    parsed = emu::ParseScenario(scenario);
  } catch (const emu::ScenarioError& e) {
    Fail(scenario, std::string("the generator made a scenario the reader refuses: ") + e.what());
  }

  const emu::Report report = board.Boot(*moduleImage, parsed);
  if (!report.violations.empty()) Fail(scenario, "the boot broke the board's rules", &report);
  if (!report.status) Fail(scenario, "the boot did not return", &report);
  return 0;
}
