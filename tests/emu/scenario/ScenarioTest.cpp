// Strict scenario parsing: defaults, a full scenario, HOB list building and every kind of
// bad input reported with its JSON path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "emu/scenario/HobList.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"

namespace {

using nlohmann::json;

// Feeds JSON to emu::ParseScenario and checks what comes out: the fields of the Scenario, the
// bytes BuildHobList makes from it, or the ScenarioError thrown. No module is booted, and the
// tests share no state, so each can be changed alone. Accepted input is covered by an empty
// object, by one that sets many keys at once and by a table of HOB lists. Refused input is a table
// of small documents whose whole message is compared, so a reworded message or a changed path has
// to be updated here as well.
TEST(Scenario, EmptyObjectGivesDefaults) {
  emu::Scenario s = emu::ParseScenario(json::object());
  EXPECT_EQ(s.loadAddress, 0xFFFC0000u);
  EXPECT_EQ(s.instructionBudget, 100'000'000u);
  EXPECT_EQ(s.cpuid.eax, 0u);
  EXPECT_TRUE(s.acpiTimer.present);
  EXPECT_EQ(s.acpiTimer.start, 0u);
  EXPECT_EQ(s.acpiTimer.ticksPerRead, 3u);
  // A missing key leaves the optional unset, which a test can tell apart from a list that was
  // given.
  EXPECT_FALSE(s.tpmAccess.has_value());
  EXPECT_TRUE(s.variableService);
  // Even without HOBs the list is not empty: it holds the end marker, type 0xFFFF and length 8 in
  // little-endian order, then four reserved zero bytes.
  EXPECT_EQ(emu::BuildHobList(s), (std::vector<uint8_t>{0xFF, 0xFF, 8, 0, 0, 0, 0, 0}));
}

// The numbers are decimal, as JSON has no hexadecimal literals: 4293918720 is 0xFFF00000 and
// 2147483662 is 0x8000000E. Where the test above pins a default, the value here differs from it,
// so a key that was read but not stored would show.
TEST(Scenario, ParsesEveryKey) {
  json j = json::parse(R"({
    "load_address": 4293918720, "file_handle": 7, "instruction_budget": 5000,
    "cpuid": {"eax": 132774, "ecx": 64},
    "pci": [{"bus": 0, "device": 31, "function": 0, "register": 162, "width": 16, "value": 32}],
    "gpio_high": [16, 64],
    "board_window": [{"offset": 69, "value": 4}],
    "cmos": [{"offset": 62, "value": 4}],
    "acpi_timer": {"present": false, "start": 16777215, "ticks_per_read": 0},
    "tpm_access": [0, 128],
    "variable_service": false,
    "variables": [
      {"name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "size": 5, "pattern": "index"},
      {"name": "B", "guid": "a04a27f4-df00-4d42-b552-39511302113d", "size": 2, "pattern": 255},
      {"name": "C", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "data": "0A0b",
       "bytes": [{"offset": 1, "value": 255}]}],
    "hob_list_status": 2147483662,
    "faults": [{"service": "AllocatePool", "call": 3, "status": 2147483657},
               {"service": "GetVariable", "call": 1, "status": 2147483655, "after_work": true}]})");
  emu::Scenario s = emu::ParseScenario(j);
  EXPECT_EQ(s.loadAddress, 0xFFF00000u);
  EXPECT_EQ(s.fileHandle, 7u);
  EXPECT_EQ(s.instructionBudget, 5000u);
  EXPECT_EQ(s.cpuid.eax, 132774u);
  EXPECT_EQ(s.cpuid.ecx, 64u);
  // Stops the test before s.pci[0] is read from a list that may be empty.
  ASSERT_EQ(s.pci.size(), 1u);
  EXPECT_EQ(s.pci[0].device, 31);
  EXPECT_EQ(s.pci[0].reg, 162);
  EXPECT_EQ(s.pci[0].width, 16);
  EXPECT_EQ(s.gpioHigh, (std::vector<uint8_t>{16, 64}));
  EXPECT_EQ(s.boardWindow[0].offset, 69);
  EXPECT_EQ(s.cmos[0].value, 4);
  EXPECT_FALSE(s.acpiTimer.present);
  // 16777215 is 0xFFFFFF, the largest start accepted; the rejection table below tries 16777216.
  EXPECT_EQ(s.acpiTimer.start, 0xFFFFFFu);
  EXPECT_EQ(*s.tpmAccess, (std::vector<uint8_t>{0, 128}));
  EXPECT_FALSE(s.variableService);
  // The pattern "index" gives each byte its own position, so size 5 yields 0 to 4. A number as
  // pattern, as in the next variable, fills every byte with that number.
  EXPECT_EQ(s.variables[0].data, (std::vector<uint8_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(s.variables[1].data, (std::vector<uint8_t>{255, 255}));
  // The second variable spells the GUID in lower case; both spellings have to give the same value.
  EXPECT_EQ(s.variables[1].guid, s.variables[0].guid);
  // The patches in "bytes" are applied after "data": "0A0b" decodes to 0A 0B, then offset 1 is
  // overwritten with 255.
  EXPECT_EQ(s.variables[2].data, (std::vector<uint8_t>{0x0A, 0xFF}));
  EXPECT_EQ(emu::GuidText(s.variables[0].guid), "A04A27F4-DF00-4D42-B552-39511302113D");
  EXPECT_EQ(s.hobListStatus, 0x8000000Eu);
  ASSERT_EQ(s.faults.size(), 2u);
  EXPECT_EQ(s.faults[0].service, emu::Service::AllocatePool);
  EXPECT_EQ(s.faults[0].call, 3u);
  // The first fault leaves out after_work, so this checks its default; the second one sets it.
  EXPECT_FALSE(s.faults[0].afterWork);
  EXPECT_TRUE(s.faults[1].afterWork);
}

// Each case is parsed and built, then compared byte for byte with a list put together by the
// helpers below, end marker included.
TEST(Scenario, BuildsHobLists) {
  const std::string guid = R"("guid": "D9A0B452-F7F7-4EBA-8A0F-4410442D3B63")";
  // The GUID in its binary form: the first three groups are stored little-endian, so D9A0B452
  // becomes 52 B4 A0 D9, while the last eight bytes keep the order of the text.
  const std::vector<uint8_t> name = {0x52, 0xB4, 0xA0, 0xD9, 0xF7, 0xF7, 0xBA, 0x4E,
                                     0x8A, 0x0F, 0x44, 0x10, 0x44, 0x2D, 0x3B, 0x63};
  const std::vector<uint8_t> end = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  // Writes the length as given instead of working it out from the body, so a case states the
  // length it expects. Just the low byte is set, which limits these expectations to 255 bytes.
  auto guidHob = [&](uint8_t length, std::vector<uint8_t> body) {
    std::vector<uint8_t> hob = {4, 0, length, 0, 0, 0, 0, 0};
    hob.insert(hob.end(), body.begin(), body.end());
    return hob;
  };
  // Takes its first list by value, so appending leaves the shared name and padded lists unchanged
  // for the other cases.
  auto concat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // An 8-byte header, a 16-byte GUID and 4 bytes of data make 28, which is rounded up to the next
  // multiple of 8; hence four zero bytes and a length of 32.
  std::vector<uint8_t> padded = concat(name, {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0});
  struct Case {
    std::string hobs;
    std::vector<uint8_t> expected;
  };
  // An explicit length overrules the rounding. With 26, two data bytes fit after the 24 bytes of
  // header and GUID, and the end marker follows at once. With 40 and no data, 16 zero bytes fill
  // the body. A length of 0 still produces a full 8-byte header. Without a length, the one byte AA
  // makes 9 and is padded to 16.
  const Case cases[] = {
      {"[{\"type\": 4, " + guid + ", \"data\": \"11223344\"}]", concat(guidHob(32, padded), end)},
      {"[{\"type\": 4, " + guid + ", \"data\": \"11223344\", \"length\": 26}]",
       concat(guidHob(26, concat(name, {0x11, 0x22})), end)},
      {"[{\"type\": 4, " + guid + ", \"length\": 40}]",
       concat(guidHob(40, concat(name, std::vector<uint8_t>(16, 0))), end)},
      {"[{\"type\": 1, \"length\": 0}]", concat({1, 0, 0, 0, 0, 0, 0, 0}, end)},
      {"[{\"type\": 3, \"data\": \"AA\"}]",
       concat({3, 0, 16, 0, 0, 0, 0, 0, 0xAA, 0, 0, 0, 0, 0, 0, 0}, end)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hobs);
    emu::Scenario s = emu::ParseScenario(json::parse("{\"hobs\": " + c.hobs + "}"));
    EXPECT_EQ(emu::BuildHobList(s), c.expected);
  }
  // A raw list is passed through as it is: two bytes go in and two come out, with no end marker
  // added.
  emu::Scenario raw = emu::ParseScenario(json::parse(R"({"raw_hob_list": "0400"})"));
  EXPECT_EQ(emu::BuildHobList(raw), (std::vector<uint8_t>{4, 0}));
}

// Paths use dots for keys and brackets for array positions counted from 0, so the second entry of
// gpio_high is gpio_high[1].
TEST(Scenario, RejectsBadInputNamingThePath) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Many numeric cases sit one step past a limit, such as device 32, function 8, register 4096 and
  // GPIO 96, so a bound that is off by one is noticed. Register 4094 is in range by itself, but at
  // width 32 it covers 4094 to 4097 and leaves the 4096-byte space. A misspelt key must be refused
  // too, or the scenario would quietly run with the default.
  const Case cases[] = {
      {R"([])", "scenario: expected an object"},
      {R"({"load_adress": 1})", "load_adress: unknown key"},
      {R"({"load_address": -1})", "load_address: out of range (0-4294967295)"},
      {R"({"load_address": 4294967296})", "load_address: out of range (0-4294967295)"},
      {R"({"load_address": 1.5})", "load_address: expected an integer (or a \"0x...\" string)"},
      {R"({"load_address": "1"})",
       "load_address: expected an integer or a \"0x...\" string of 1-16 hex digits"},
      {R"({"instruction_budget": 0})", "instruction_budget: out of range (at least 1)"},
      {R"({"cpuid": {"eax": 1, "esi": 0}})", "cpuid.esi: unknown key"},
      {R"({"pci": {}})", "pci: expected an array"},
      {R"({"pci": [{"bus": 0, "device": 0, "function": 0, "register": 0, "width": 24, "value": 0}]})",
       "pci[0].width: expected 8, 16 or 32"},
      {R"({"pci": [{"bus": 256, "device": 0, "function": 0, "register": 0, "width": 8, "value": 0}]})",
       "pci[0].bus: out of range (0-255)"},
      {R"({"pci": [{"bus": 0, "device": 32, "function": 0, "register": 0, "width": 8, "value": 0}]})",
       "pci[0].device: out of range (0-31)"},
      {R"({"pci": [{"bus": 0, "device": 0, "function": 8, "register": 0, "width": 8, "value": 0}]})",
       "pci[0].function: out of range (0-7)"},
      {R"({"pci": [{"bus": 0, "device": 0, "function": 0, "register": 4096, "width": 8, "value": 0}]})",
       "pci[0].register: out of range (0-4095)"},
      {R"({"pci": [{"bus": 0, "device": 0, "function": 0, "register": 4094, "width": 32, "value": 0}]})",
       "pci[0].width: register runs past the 4 KiB config space"},
      {R"({"pci": [{"bus": 0, "device": 0, "function": 0, "register": 0, "width": 8, "value": 256}]})",
       "pci[0].value: out of range (0-255)"},
      {R"({"pci": [{"bus": 0, "device": 0, "function": 0, "width": 8, "value": 1}]})",
       "pci[0].register: required"},
      {R"({"gpio_high": [1, 96]})", "gpio_high[1]: out of range (0-95)"},
      {R"({"board_window": [{"offset": 69, "value": 256}]})",
       "board_window[0].value: out of range (0-255)"},
      {R"({"cmos": [{"offset": 300, "value": 1}]})", "cmos[0].offset: out of range (0-255)"},
      {R"({"acpi_timer": {"start": 16777216}})", "acpi_timer.start: out of range (0-16777215)"},
      {R"({"acpi_timer": {"present": 1}})", "acpi_timer.present: expected true or false"},
      {R"({"tpm_access": [0, 999]})", "tpm_access[1]: out of range (0-255)"},
      {R"({"variable_service": "yes"})", "variable_service: expected true or false"},
      {R"({"variables": [{"guid": "A04A27F4-DF00-4D42-B552-39511302113D", "size": 1}]})",
       "variables[0].name: required"},
      {R"({"variables": [{"name": "A", "guid": "A04A27F4-DF00-4D42-B552-39511302113", "size": 1}]})",
       "variables[0].guid: expected a GUID like 3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA"},
      {R"({"variables": [{"name": "A", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "data": "0G"}]})",
       "variables[0].data: bad hex digit at position 1"},
      {R"({"variables": [{"name": "A", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "data": "012"}]})",
       "variables[0].data: hex string of odd length"},
      {R"({"variables": [{"name": "A", "guid": "A04A27F4-DF00-4D42-B552-39511302113D"}]})",
       "variables[0]: needs data or size"},
      {R"({"variables": [{"name": "B", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "size": 2, "pattern": "ones"}]})",
       "variables[0].pattern: expected \"index\", \"zero\" or 0-255"},
      {R"({"variables": [{"name": "B", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "size": 2, "pattern": 256}]})",
       "variables[0].pattern: expected \"index\", \"zero\" or 0-255"},
      {R"({"variables": [{"name": "B", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "size": 2, "data": "00"}]})",
       "variables[0]: give either data or size with pattern"},
      {R"({"variables": [{"name": "B", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "size": 2, )"
       R"("bytes": [{"offset": 2, "value": 1}]}]})",
       "variables[0].bytes[0].offset: past the end of the 2-byte variable"},
      {R"({"hobs": [{"type": 4}]})", "hobs[0].guid: required for a GUID-extension HOB (type 4)"},
      {R"({"hobs": [{"type": 3, "guid": "D9A0B452-F7F7-4EBA-8A0F-4410442D3B63"}]})",
       "hobs[0].guid: only a GUID-extension HOB (type 4) has a name"},
      {R"({"hobs": [{"type": 65536}]})", "hobs[0].type: out of range (0-65535)"},
      {R"({"hobs": [{"type": 1, "size": 8}]})", "hobs[0].size: unknown key"},
      {R"({"hobs": [], "raw_hob_list": ""})", "hobs: give either hobs or raw_hob_list"},
      {R"({"raw_hob_list": "zz"})", "raw_hob_list: bad hex digit at position 0"},
      {R"({"faults": [{"service": "CreateHob", "call": 1, "status": 0}]})",
       "faults[0].service: unknown service \"CreateHob\" (LocatePpi, GetVariable, GetHobList, "
       "AllocatePool or InstallPpi)"},
      {R"({"faults": [{"service": "GetHobList", "call": 0, "status": 0}]})",
       "faults[0].call: out of range (calls count from 1)"},
      {R"({"faults": [{"service": "GetHobList", "call": 1, "status": 0, "after_work": 1}]})",
       "faults[0].after_work: expected true or false"},
      {R"({"faults": [{"service": "GetHobList", "call": 1, "status": 0}, {"service": "GetHobList", "call": 1, "status": 1}]})",
       "faults[1]: same service and call as faults[0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      // A mistake in a case's own JSON syntax throws the JSON library's exception, not
      // ScenarioError, so it can't pass for a proper rejection.
      emu::ParseScenario(json::parse(c.json));
      // Reached when nothing was thrown. It records a failure and lets the loop go on to the next
      // case.
      ADD_FAILURE() << "accepted";
    } catch (const emu::ScenarioError& e) {
      // Turning what() into a std::string makes this compare the text; two char pointers would be
      // compared by address.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Scenario, RejectsAHobListTooLargeForTheFoundation) {
  // Two hex digits make one byte, so this string decodes to one byte more than the limit. Its
  // length is even and its digits are valid, which rules out the other hex errors as the cause.
  json j = {{"raw_hob_list", std::string(2 * (emu::kMaxHobListSize + 1), '0')}};
  EXPECT_THROW(emu::ParseScenario(j), emu::ScenarioError);
}

}  // namespace
