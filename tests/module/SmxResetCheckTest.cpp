// The safer-mode reset check after installation, on the built image.
#include <gtest/gtest.h>

#include "ModuleBoot.h"

namespace moduletest {
namespace {

using testsupport::kLpcBridge;
using testsupport::PciRegister;
using testsupport::PrimitiveProbeVariable;

// Both registers sit in memory-mapped PCI configuration space at bus 0, device 31, function 0:
// 0xE0000000 + (31 << 15) = 0xE00F8000, plus the register offset 0xA2 or 0x44.
constexpr uint32_t kStatusRegister = 0xE00F80A2u;
constexpr uint32_t kDecodeRegister = 0xE00F8044u;
// The cases below expect a match on this value with bits 31:28 and 15:12 ignored, while the
// stepping in bits 3:0 counts: 0x000216A6 matches and 0x000206A7 does not.
constexpr uint32_t kMatchingSignature = 0x000206A6u;
constexpr uint32_t kSmxBit = 1u << 6;

struct Smx {
  uint32_t signature;
  int status;  // register 0xA2
  uint32_t ecx;
  // CMOS byte 0x3E. The check tests bit 2: the cases pass with 4, and 0xFB, which has every other
  // bit set, stops before the TPM is read.
  int cmos3e;
  // Values given by successive reads of the TPM access byte. A single entry is expected to serve
  // all 750 reads of a poll.
  std::vector<int> tpm;
};

// Builds a plain board on which only the inputs of the reset check vary. Assigning "pci" replaces
// the whole register list, so all three bridge registers are given here. Decode register 0x44
// starts at 0x80, already on, so a wait reads it once; with decode off the stall reads it twice
// and Observe would count two waits. A wait needs 3580 ticks and each reading adds 0x40000, so the
// second reading ends it.
Json SmxBoard(const Smx& smx) {
  Json scenario = PlainBoard();
  scenario["cpuid"] = {{"eax", smx.signature}, {"ebx", 0}, {"ecx", smx.ecx}, {"edx", 0}};
  scenario["pci"] = {PciRegister(kLpcBridge, SMX_STATUS_REGISTER, 16, smx.status),
                     PciRegister(kLpcBridge, PM_DECODE_REGISTER, 8, 0x80),
                     PciRegister(kLpcBridge, PM_BASE_REGISTER, 32, 0x401)};
  scenario["cmos"] = {{{"offset", 0x3E}, {"value", smx.cmos3e}}};
  if (!smx.tpm.empty()) {
    scenario["tpm_access"] = smx.tpm;
  }
  // Large ticks keep each 1000-microsecond wait to a few readings.
  scenario["acpi_timer"] = {{"start", 0}, {"ticks_per_read", 0x40000}};
  return scenario;
}

// What the check did after InstallPpi.
struct Observed {
  bool statusRead = false;
  bool cmosRead = false;
  size_t tpmReads = 0;
  size_t waits = 0;
  std::vector<Json> msrWrites;
};

// Reduces the trace to the effects of the reset check. Everything up to InstallPpi is skipped
// because the earlier start-up steps also use ports 0x72 and 0x73 and MMIO. Only the event's name
// opens the observed part, not its status, so a failed install opens it as well.
Observed Observe(const Json& report) {
  Observed observed;
  bool installed = false;
  for (const Json& event : report["trace"]) {
    const std::string& name = event["event"];
    if (name == "InstallPpi") {
      installed = true;
    } else if (!installed) {
      continue;
    } else if (name == "MmioRead" && event["address"] == kStatusRegister) {
      observed.statusRead = true;
      EXPECT_EQ(event["width"], 16);
    } else if (name == "IoWrite" && event["port"] == 0x72 && event["value"] == 0x3E) {
      // Selecting index 0x3E on port 0x72 stands for the read; the data read on port 0x73 does not
      // show which byte it belongs to.
      observed.cmosRead = true;
    } else if (name == "CpuIoMemRead8") {
      EXPECT_EQ(event["address"], 0xFED40000u);
      observed.tpmReads++;
    } else if (name == "MmioRead" && event["address"] == kDecodeRegister) {
      observed.waits++;  // every 1000-microsecond wait starts with the decode check
    } else if (name == "Wrmsr") {
      // The whole event is kept so that the test can check both how many writes there were and the
      // index and value of the write.
      observed.msrWrites.push_back(event);
    }
  }
  return observed;
}

// Each row changes one input from a board that would write the MSR, and the expected reads show
// how far the check got. A signature mismatch stops it before the status register, a clear status
// bit 5 before CMOS, and a missing SMX bit or CMOS flag before the TPM. Once polling starts, the
// MSR write is left out only when a read has bit 7 (valid) set and bit 0 (establishment) clear; a
// poll that runs out still writes.
TEST(SmxResetCheck, SignatureStatusFlagsAndTpmDecideTheMsrWrite) {
  std::vector<int> neverValid(1, 0x00);
  // 749 invalid reads and a valid one make 750, the last read the poll allows. A wait follows each
  // invalid read only, so this costs 749 waits, while a TPM that is never valid costs 750.
  std::vector<int> validAtLast(749, 0x00);
  validAtLast.push_back(0x80);
  // 0x40 has bit 7 clear, so it counts as not valid although another bit is set.
  std::vector<int> establishedAtLast(749, 0x40);
  establishedAtLast.push_back(0x81);
  struct Case {
    const char* name;
    Smx smx;
    bool statusRead, cmosRead;
    size_t tpmReads, waits;
    bool msr;
  } cases[] = {
      {"other stepping", {0x000206A7, 0x20, kSmxBit, 4, {0x81}}, false, false, 0, 0, false},
      {"other family", {0x000306A9, 0x20, kSmxBit, 4, {0x81}}, false, false, 0, 0, false},
      {"masked bits 31:28", {0x100206A6, 0x20, kSmxBit, 4, {0x81}}, true, true, 1, 0, true},
      {"masked bits 15:12", {0x000216A6, 0x20, kSmxBit, 4, {0x81}}, true, true, 1, 0, true},
      {"status bit clear",
       {kMatchingSignature, 0xFFDF, kSmxBit, 4, {0x81}},
       true,
       false,
       0,
       0,
       false},
      {"no SMX", {kMatchingSignature, 0x20, 0, 4, {0x81}}, true, true, 0, 0, false},
      {"VMX and every other ECX bit without SMX",
       {kMatchingSignature, 0x20, ~kSmxBit, 4, {0x81}},
       true,
       true,
       0,
       0,
       false},
      {"CMOS flag clear",
       {kMatchingSignature, 0x20, kSmxBit, 0xFB, {0x81}},
       true,
       true,
       0,
       0,
       false},
      {"established clear",
       {kMatchingSignature, 0x20, kSmxBit, 4, {0x80}},
       true,
       true,
       1,
       0,
       false},
      {"established set", {kMatchingSignature, 0x20, kSmxBit, 4, {0x81}}, true, true, 1, 0, true},
      {"no TPM", {kMatchingSignature, 0x20, kSmxBit, 4, {0xFF}}, true, true, 1, 0, true},
      {"valid, establishment clear, every other bit set",
       {kMatchingSignature, 0x20, kSmxBit, 4, {0xFE}},
       true,
       true,
       1,
       0,
       false},
      {"never valid",
       {kMatchingSignature, 0x20, kSmxBit, 4, neverValid},
       true,
       true,
       750,
       750,
       true},
      {"valid at the 750th read",
       {kMatchingSignature, 0x20, kSmxBit, 4, validAtLast},
       true,
       true,
       750,
       749,
       false},
      {"established at the 750th read",
       {kMatchingSignature, 0x20, kSmxBit, 4, establishedAtLast},
       true,
       true,
       750,
       749,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json report = Boot(SmxBoard(c.smx));
    EXPECT_EQ(report["status"], 0);
    // One CPUID call of leaf 1 supplies both the signature and the SMX bit, and it happens even
    // when the signature does not match.
    EXPECT_EQ(Events(report, "Cpuid").size(), 1u);
    EXPECT_EQ(Events(report, "Cpuid")[0]["leaf"], 1);
    Observed observed = Observe(report);
    EXPECT_EQ(observed.statusRead, c.statusRead);
    EXPECT_EQ(observed.cmosRead, c.cmosRead);
    EXPECT_EQ(observed.tpmReads, c.tpmReads);
    EXPECT_EQ(observed.waits, c.waits);
    // This has to be an ASSERT, because the lines below index the first write and would run past
    // an empty list.
    ASSERT_EQ(observed.msrWrites.size(), c.msr ? 1u : 0u);
    if (c.msr) {
      EXPECT_EQ(observed.msrWrites[0]["index"], 0x2E6);
      EXPECT_EQ(observed.msrWrites[0]["value"], 0);
    }
  }
}

// Each bit of the signature flipped alone, then every ignored bit at once: the compare keeps
// stepping, model, family, type, extended model and extended family (mask 0x0FFF0FFF) and
// drops bits 15:12 and 31:28.
TEST(SmxResetCheck, EveryBitOfTheSignatureDecidesByTheMask) {
  constexpr uint32_t kIgnored = 0xF000F000u;
  std::vector<uint32_t> signatures = {kMatchingSignature | kIgnored};
  for (int bit = 0; bit < 32; bit++) signatures.push_back(kMatchingSignature ^ (1u << bit));
  for (uint32_t signature : signatures) {
    SCOPED_TRACE(testsupport::Hex(signature));
    const bool matches = ((signature ^ kMatchingSignature) & ~kIgnored) == 0;
    Observed observed = Observe(Boot(SmxBoard({signature, 0x20, kSmxBit, 4, {0x81}})));
    EXPECT_EQ(observed.statusRead, matches);
    EXPECT_EQ(observed.cmosRead, matches);
    EXPECT_EQ(observed.tpmReads, matches ? 1u : 0u);
    EXPECT_EQ(observed.msrWrites.size(), matches ? 1u : 0u);
  }
}

// Only bit 5 of register 0xA2, bit 6 of ECX and bit 2 of CMOS byte 0x3E count: each bit of
// the register and of ECX alone and all but it, and every value of the CMOS byte.
TEST(SmxResetCheck, OnlyTheNamedBitOfEachFlagCounts) {
  struct Case {
    std::string name;
    Smx smx;
    bool cmosRead, tpmRead;
  };
  std::vector<Case> cases;
  for (int bit = 0; bit < 16; bit++) {
    const int alone = 1 << bit, allBut = 0xFFFF & ~alone;
    const bool five = bit == 5;
    cases.push_back({"0xA2 bit alone " + std::to_string(bit),
                     {kMatchingSignature, alone, kSmxBit, 4, {0x81}},
                     five,
                     five});
    cases.push_back({"0xA2 all but bit " + std::to_string(bit),
                     {kMatchingSignature, allBut, kSmxBit, 4, {0x81}},
                     !five,
                     !five});
  }
  for (int bit = 0; bit < 32; bit++) {
    const uint32_t alone = 1u << bit;
    const bool six = bit == 6;
    cases.push_back({"ECX bit alone " + std::to_string(bit),
                     {kMatchingSignature, 0x20, alone, 4, {0x81}},
                     true,
                     six});
    cases.push_back({"ECX all but bit " + std::to_string(bit),
                     {kMatchingSignature, 0x20, ~alone, 4, {0x81}},
                     true,
                     !six});
  }
  for (int value = 0; value < 256; value++) {
    cases.push_back({"CMOS 0x3E " + testsupport::Hex(value),
                     {kMatchingSignature, 0x20, kSmxBit, value, {0x81}},
                     true,
                     (value & 0x04) != 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observed observed = Observe(Boot(SmxBoard(c.smx)));
    EXPECT_TRUE(observed.statusRead);
    EXPECT_EQ(observed.cmosRead, c.cmosRead);
    EXPECT_EQ(observed.tpmReads, c.tpmRead ? 1u : 0u);
    EXPECT_EQ(observed.msrWrites.size(), c.tpmRead ? 1u : 0u);  // 0x81: established
  }
}

// Every value of TPM_ACCESS as the first read, a valid clear state (0x80) after it: 0xFF is
// no TPM (FALSE: the MSR write); with tpmRegValidSts (bit 7) set, tpmEstablishment (bit 0)
// decides at once; without it the poll waits and the second read decides (TRUE).
TEST(SmxResetCheck, EveryTpmAccessValueAtTheFirstRead) {
  for (int value = 0; value < 256; value++) {
    SCOPED_TRACE(testsupport::Hex(value));
    const bool valid = (value & 0x80) != 0;
    const bool msr = value == 0xFF || (valid && (value & 0x01) != 0);
    Observed observed =
        Observe(Boot(SmxBoard({kMatchingSignature, 0x20, kSmxBit, 4, {value, 0x80}})));
    EXPECT_EQ(observed.tpmReads, valid ? 1u : 2u);
    EXPECT_EQ(observed.waits, valid ? 0u : 1u);
    EXPECT_EQ(observed.msrWrites.size(), msr ? 1u : 0u);
  }
}

// The check does not depend on the install succeeding, and its own work must not replace the error
// that the entry point returns.
TEST(SmxResetCheck, RunsAfterAFailedInstallAndKeepsItsStatus) {
  Json scenario = SmxBoard({kMatchingSignature, 0x20, kSmxBit, 4, {0x81}});
  scenario["faults"] = {Fault("InstallPpi", 1, emu::kEfiInvalidParameter)};
  Json report = Boot(scenario);
  EXPECT_EQ(report["status"], emu::kEfiInvalidParameter);
  EXPECT_EQ(Observe(report).msrWrites.size(), 1u);
}

TEST(Primitives, CpuidWithoutARecordAndWrmsrOfAnyValue) {
  // a0 to a2 become the probe's Argument[0] to Argument[2], whose meaning depends on the
  // operation. The probe image returns the primitive's result as its boot status, which is how the
  // tests below read it.
  auto probe = [](PrimitiveProbeOperation operation, uint32_t a0, uint32_t a1, uint32_t a2) {
    return Json{{"cpuid", {{"eax", 0x000206A6}, {"ebx", 1}, {"ecx", 2}, {"edx", 3}}},
                {"cmos", {{{"offset", 0x3E}, {"value", 0x5A}}}},
                {"variables", {PrimitiveProbeVariable(operation, a0, a1, a2)}}};
  };
  Json withRecord = Boot(probe(kProbeCpuid, 1, 1, 0), PROBE_TE_PATH);
  EXPECT_EQ(withRecord["status"], 0x000206A6);
  // Argument 1 is zero, so the probe passes a null record. Its own zeroed registers stay untouched
  // and EAX comes back as 0, yet the CPUID instruction still runs.
  Json withoutRecord = Boot(probe(kProbeCpuid, 1, 0, 0), PROBE_TE_PATH);
  EXPECT_EQ(withoutRecord["status"], 0);
  EXPECT_EQ(Events(withoutRecord, "Cpuid").size(), 1u);

  // The arguments are the MSR index, the low half and the high half; halves passed in the wrong
  // order would show up as 0x89ABCDEF01234567.
  Json msr = Boot(probe(kProbeWriteMsr, 0x2E6, 0x89ABCDEF, 0x01234567), PROBE_TE_PATH);
  ASSERT_EQ(Events(msr, "Wrmsr").size(), 1u);
  EXPECT_EQ(Events(msr, "Wrmsr")[0]["index"], 0x2E6);
  EXPECT_EQ(Events(msr, "Wrmsr")[0]["value"], 0x0123456789ABCDEFull);

  Json cmos = Boot(probe(kProbeCmosRead, 0x3E, 0, 0), PROBE_TE_PATH);
  EXPECT_EQ(cmos["status"], 0x5A);
  EXPECT_EQ(EffectLines(cmos).size(), 4u);  // LocatePpi, GetVariable, the index write, the read
  // The probe's own locate and variable read take entries 0 and 1, so the primitive's effects
  // start at entry 2. The index must be written before the data port is read.
  EXPECT_EQ(EffectLines(cmos)[2], "IoWrite port=0x72 value=0x3E width=8");
  EXPECT_EQ(EffectLines(cmos)[3], "IoRead port=0x73 value=0x5A width=8");
}

}  // namespace
}  // namespace moduletest
