// The entry, the services-pointer slot, the policy header and descriptor, allocation and
// installation, on the built image.
#include <gtest/gtest.h>

#include <set>

#include "ModuleBoot.h"
#include "TempFolder.h"
#include "image/Te.h"

namespace moduletest {
namespace {

// Reads four bytes at any alignment, which the header's pointers need. The caller must make sure
// that offset + 4 stays within the vector, since nothing is checked here. The top byte is cast
// before its shift because a value of 0x80 or more would otherwise be shifted into the sign bit of
// an int.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Every outside effect that is not a call into the foundation: what the board sees.
std::vector<std::string> HardwareEffects(const Json& report) {
  // These calls are left out so that two boots can be compared even when one of them must differ
  // in its foundation calls, as a boot without InstallPpi does.
  static const std::set<std::string> foundation = {"LocatePpi", "GetVariable", "GetHobList",
                                                   "AllocatePool", "InstallPpi"};
  std::vector<std::string> lines;
  for (const std::string& line : EffectLines(report)) {
    // An effect line starts with the event's name, as in "IoWrite port=0x72 ...", so the text
    // before the first space is the key.
    if (!foundation.count(line.substr(0, line.find(' ')))) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The header is 23 bytes: 0x19 at offset 0, four block pointers from 0x01, the S3 buffer pointer
// at 0x11, then 0xB4 and 0x01 as its last two bytes. Because the pointers follow a single byte
// they are unaligned, and padding added to the structure would shift every one of them.
TEST(PolicyHeader, HeaderAndDescriptorAreLaidOutAsTheConsumerReadsThem) {
  Json report = Boot(PlainBoard());
  ASSERT_TRUE(report["installed"].get<bool>());
  EXPECT_EQ(report["status"], 0);

  std::vector<uint8_t> header = Unhex(report["records"]["header"]);
  std::vector<uint8_t> descriptor = Unhex(report["records"]["descriptor"]);
  uint32_t headerAddress = report["header_address"];
  EXPECT_EQ(header[0x00], 0x19);
  EXPECT_EQ(header[0x15], 0xB4);
  EXPECT_EQ(header[0x16], 0x01);
  EXPECT_EQ(Le32(header, 0x11), 0u) << "no MrcS3RestoreVariable: null S3 buffer";

  // The block pointers sit unaligned at 0x01, 0x05, 0x09 and 0x0D, each at the start of a
  // pool block of its own (the report reads a block only there).
  for (const char* block : {"platform", "mode", "memory", "array"}) {
    EXPECT_TRUE(report["records"][block].is_string()) << block;
  }
  // A set drops duplicates, so four entries prove that no two blocks share an address; the check
  // for 0 then rules out a missing block.
  std::set<uint32_t> pointers = {Le32(header, 0x01), Le32(header, 0x05), Le32(header, 0x09),
                                 Le32(header, 0x0D)};
  EXPECT_EQ(pointers.size(), 4u);
  EXPECT_FALSE(pointers.count(0));

  // A PPI descriptor is three 32-bit words: flags, GUID pointer and PPI pointer. The bytes 10 00
  // 00 80 are the flags 0x80000010, a PPI entry that also ends the descriptor list.
  EXPECT_EQ(HexBytes({descriptor.begin(), descriptor.begin() + 4}), "10000080");
  EXPECT_EQ(Le32(descriptor, 8), headerAddress);
  uint32_t guidAddress = Le32(descriptor, 4);
  uint32_t loadAddress = report["load_address"];
  EXPECT_GE(guidAddress, loadAddress) << "the GUID is read-only data inside the image";
  // The GUID is 16 bytes long, so its end, not just its start, has to lie within the loaded image.
  EXPECT_LE(guidAddress + 16, loadAddress + report["metrics"]["image_size"].get<uint32_t>());
  EXPECT_EQ(report["descriptor_guid"], kPolicyGuid);

  std::vector<Json> installs = Events(report, "InstallPpi");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0]["guid"], kPolicyGuid);
}

TEST(PolicyHeader, InstallStatusIsReturnedUnchanged) {
  // One of the values, 0x00000001, is a warning, not an error: it too has to come back as it is
  // and not be turned into success.
  for (uint32_t status :
       {emu::kEfiOutOfResources, emu::kEfiInvalidParameter, 0x00000001u, emu::kEfiNotFound}) {
    Json scenario = PlainBoard();
    scenario["faults"] = {Fault("InstallPpi", 1, status)};
    Json report = Boot(scenario);
    EXPECT_EQ(report["status"], status);
    EXPECT_EQ(Events(report, "InstallPpi").size(), 1u);
    EXPECT_EQ(Events(report, "Cpuid").size(), 1u) << "the SMX check runs after a failed install";
    // Six is the count for a boot without MrcS3RestoreVariable, the same number that a successful
    // install sees.
    EXPECT_EQ(Events(report, "AllocatePool").size(), 6u) << "no pool request after the install";
  }
}

// The order matters because the tests that inject allocation faults address them by call number:
// calls 1 to 6 belong to the policy and call 7 to the S3 buffer. The sizes are exact: 23 bytes for
// the header, 9 for the mode block and 12 for the descriptor.
TEST(PolicyHeader, SixAllocationsInOrderBeforeAnyOtherAndBeforeTheHobList) {
  Json scenario = PlainBoard();
  // The 300-byte variable is there to cause the seventh allocation, which shows that the S3 buffer
  // is requested after the HOB list.
  scenario["variables"].push_back(
      {{"name", "MrcS3RestoreVariable"}, {"guid", kS3Guid}, {"size", 300}, {"pattern", "index"}});
  Json report = Boot(scenario);
  std::vector<std::string> calls;
  for (const Json& event : report["trace"]) {
    const std::string& name = event["event"];
    if (name == "AllocatePool") {
      calls.push_back(name + " " + event["size"].dump());
    } else if (name == "GetHobList") {
      calls.push_back(name);
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"AllocatePool 23", "AllocatePool 46", "AllocatePool 9",
                                             "AllocatePool 79", "AllocatePool 100",
                                             "AllocatePool 12", "GetHobList", "AllocatePool 300"}));
}

// MM7 is 64 bits wide and the services pointer 32, so the upper half has to read as zero. Two
// different file handles are booted, and their records must agree.
TEST(ServicesPointer, Mm7HoldsPeiServicesInItsLowHalf) {
  std::vector<Json> reports;
  for (uint32_t fileHandle : {0u, 0x12345678u}) {
    Json scenario = PlainBoard();
    scenario["file_handle"] = fileHandle;
    reports.push_back(Boot(scenario));
    uint64_t mm7 = reports.back()["mm7"];
    EXPECT_EQ(mm7, reports.back()["services_pointer"].get<uint64_t>());
    EXPECT_EQ(mm7 >> 32, 0u);
  }
  EXPECT_EQ(reports[0]["records"], reports[1]["records"]) << "FileHandle is not used";
}

// Port 0x72 selects the extended CMOS byte and port 0x73 carries its data. With bit 0 set the
// index is written again before the data: 0xFF is read and 0xFE written back, so the other seven
// bits survive. With bit 0 clear, as in 0x00 and 0xFE, the sequence stops after the read.
TEST(ExtendedCmosFlag, BitZeroIsClearedOnlyWhenSet) {
  struct Case {
    int value;
    std::vector<std::string> traffic;
  } cases[] = {
      {0x01,
       {"IoWrite port=0x72 value=0x33 width=8", "IoRead port=0x73 value=0x1 width=8",
        "IoWrite port=0x72 value=0x33 width=8", "IoWrite port=0x73 value=0x0 width=8"}},
      {0xFF,
       {"IoWrite port=0x72 value=0x33 width=8", "IoRead port=0x73 value=0xFF width=8",
        "IoWrite port=0x72 value=0x33 width=8", "IoWrite port=0x73 value=0xFE width=8"}},
      {0x00, {"IoWrite port=0x72 value=0x33 width=8", "IoRead port=0x73 value=0x0 width=8"}},
      {0xFE, {"IoWrite port=0x72 value=0x33 width=8", "IoRead port=0x73 value=0xFE width=8"}},
  };
  for (const Case& c : cases) {
    Json scenario = PlainBoard();
    scenario["cmos"] = {{{"offset", 0x33}, {"value", c.value}}};
    std::vector<std::string> ports;
    for (const std::string& line : EffectLines(Boot(scenario))) {
      // The space after the number makes this an exact match; without it a longer port number such
      // as 0x720 would match as well.
      if (line.find("port=0x72 ") != std::string::npos ||
          line.find("port=0x73 ") != std::string::npos) {
        ports.push_back(line);
      }
    }
    EXPECT_EQ(ports, c.traffic) << "CMOS byte 0x33 = " << c.value;
  }
}

// One boot runs at the link address and one at 0xFFF00000, so an absolute address that was not
// relocated shows up as a difference between them.
TEST(Relocation, TwoLoadAddressesGiveTheSamePolicyAndEffects) {
  Json low = PlainBoard();
  low["load_address"] = 0xFFF00000u;
  Json atLink = Boot(PlainBoard());
  Json moved = Boot(low);
  // Without a nonzero delta the two boots would be the same and the comparison below would prove
  // nothing.
  EXPECT_NE(moved["relocation_delta"], 0);
  EXPECT_EQ(atLink["relocation_delta"], 0);
  // The descriptor is not in this list because it holds the GUID's address inside the image, which
  // moves with the load address. The GUID it points to is compared instead. The header can be
  // compared because its pointers lead to pool blocks, not into the image.
  for (const char* record : {"header", "platform", "mode", "memory", "array", "s3_buffer"}) {
    EXPECT_EQ(moved["records"][record], atLink["records"][record]) << record;
  }
  EXPECT_EQ(moved["descriptor_guid"], kPolicyGuid);
  EXPECT_EQ(EffectLines(moved), EffectLines(atLink));
  EXPECT_EQ(moved["status"], atLink["status"]);
}

// No variable service: no call through a null pointer, every variable read fails without
// a GetVariable call, and "Setup" counts as all zero.
TEST(DecidedPoints, NoVariableServiceReadsNothingAndLeavesSetupZero) {
  Json absent = PlainBoard();
  absent["variable_service"] = false;
  Json failing = PlainBoard();
  failing["faults"] = {Fault("LocatePpi", 1, emu::kEfiNotFound)};
  Json silent = PlainBoard();  // success claimed, but no pointer delivered
  silent["faults"] = {Fault("LocatePpi", 1, 0)};
  Json failingWithPointer = PlainBoard();  // the pointer written, yet an error answered
  failingWithPointer["faults"] = {FaultAfterWork("LocatePpi", 1, emu::kEfiNotFound)};
  // With no bytes of Setup delivered, the expected records are those computed from a Setup of 900
  // zeros.
  const Json expected = RecordsForSetupPrefix(0);

  for (const Json& scenario : {absent, failing, silent, failingWithPointer}) {
    Json report = Boot(scenario);
    // A lookup counts as successful when its status is no error and a pointer was delivered too.
    // The four scenarios break one or both halves of that, and in none of them may GetVariable be
    // called.
    EXPECT_TRUE(Events(report, "GetVariable").empty()) << scenario.dump();
    EXPECT_EQ(report["status"], 0);
    for (const char* record : {"platform", "memory", "array"}) {
      EXPECT_EQ(report["records"][record], expected[record]) << record;
    }
  }
}

TEST(DecidedPoints, SetupIsZeroedBeforeItsRead) {
  struct Case {
    const char* name;
    Json variable;
    std::vector<Json> faults;
    // The number of leading Setup bytes that reach the buffer. The rest must be zero, so with 831
    // bytes delivered, bytes 831 to 899 count as 0. A 901-byte variable does not fit the 900-byte
    // buffer and delivers nothing.
    size_t delivered;
  } cases[] = {
      {"400-byte Setup", SetupVariable({}, 400), {}, 400},
      {"831-byte Setup", SetupVariable({}, 831), {}, 831},
      {"failed read", SetupVariable(), {Fault("GetVariable", 1, 0x80000007u)}, 0},
      // The status of this read is not examined: what it delivered is used.
      {"delivered, then an error",
       SetupVariable(),
       {FaultAfterWork("GetVariable", 1, 0x80000007u)},
       900},
      {"Setup longer than 900 bytes", SetupVariable({}, 901), {}, 0},
  };
  for (const Case& c : cases) {
    Json scenario = PlainBoard();
    scenario["variables"] = {c.variable};
    scenario["faults"] = c.faults;
    Json report = Boot(scenario);
    Json expected = RecordsForSetupPrefix(c.delivered);
    for (const char* record : {"platform", "mode", "memory", "array"}) {
      EXPECT_EQ(report["records"][record], expected[record]) << c.name << ": " << record;
    }
  }
}

// A failed allocation: nothing written through a null pointer, no InstallPpi, status
// EFI_OUT_OF_RESOURCES, and the board sees the same accesses as in a normal boot.
TEST(DecidedPoints, AFailedPolicyAllocationInstallsNothing) {
  // The baseline for the hardware accesses: an allocation failure must not change what the board
  // sees.
  Json normal = Boot(PlainBoard());
  // Each of the six policy allocations fails in turn, since a missing check on any one of them
  // would write through a null pointer or install an incomplete policy.
  for (int call = 1; call <= 6; call++) {
    // An error, success with no buffer, or a buffer delivered with an error.
    for (const Json& fault :
         {Fault("AllocatePool", call, emu::kEfiOutOfResources), Fault("AllocatePool", call, 0),
          FaultAfterWork("AllocatePool", call, emu::kEfiOutOfResources)}) {
      Json scenario = PlainBoard();
      scenario["faults"] = {fault};
      Json report = Boot(scenario);
      SCOPED_TRACE(fault.dump());
      // The status is the same for all three faults, even where the service itself claimed success
      // and delivered no buffer.
      EXPECT_EQ(report["status"], emu::kEfiOutOfResources);
      EXPECT_TRUE(Events(report, "InstallPpi").empty());
      EXPECT_FALSE(report["installed"].get<bool>());
      // One failure does not cut the sequence short: the remaining blocks are still requested, so
      // six calls appear whichever of them failed.
      EXPECT_EQ(Events(report, "AllocatePool").size(), 6u);
      EXPECT_EQ(HardwareEffects(report), HardwareEffects(normal));
    }
  }
}

// A warning such as 0x00000004 has the top bit clear, so it is no error, and the buffer that comes
// with it is used. This differs from a fault with status 0, which claims success but delivers no
// buffer.
TEST(AllocateZeroedPool, AWarningWithABufferCountsAsSuccessAndIsZeroFilled) {
  const Json expected = RecordsForSetupPrefix(900);
  const Json clean = Boot(PlainBoard());  // the header's and descriptor's pool addresses
  for (int call = 1; call <= 6; call++) {
    Json scenario = PlainBoard();
    scenario["faults"] = {Fault("AllocatePool", call, 0x00000004u)};
    Json report = Boot(scenario);
    EXPECT_TRUE(report["installed"].get<bool>()) << "allocation " << call;
    for (const char* record : {"platform", "mode", "memory", "array"}) {
      EXPECT_EQ(report["records"][record], expected[record]) << "allocation " << call;
    }
    // These records hold addresses or do not depend on Setup, so they are compared with a clean
    // boot. That works because the pool hands out the same addresses when the requests are the
    // same.
    for (const char* record : {"header", "descriptor", "s3_buffer"}) {
      EXPECT_EQ(report["records"][record], clean["records"][record]) << "allocation " << call;
    }
  }
}

TEST(Peirun, BadImagesAndScenariosExitWithStatusTwo) {
  std::string peirun = PEIRUN_PATH;
  std::vector<uint8_t> image = image::ReadFile(MODULE_TE_PATH);
  auto write = [](const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = testsupport::TempPath(name).string();
    image::WriteFile(path, bytes);
    return path;
  };
  std::vector<uint8_t> badSignature = image;
  badSignature[0] = 'X';
  std::vector<uint8_t> truncated(image.begin(), image.begin() + 30);
  std::vector<uint8_t> cut(image.begin(), image.begin() + image.size() / 2);
  auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  struct Case {
    std::string arguments;
    std::string message;
  } cases[] = {
      {write("truncated.te", truncated), "header"},
      {write("signature.te", badSignature), "signature"},
      {write("cut.te", cut), "section"},
      {"/nonexistent/image.te", "/nonexistent/image.te"},
      {std::string(MODULE_TE_PATH) + " --scenario " +
           write("unknown.json", text("{\"colour\": 1}")),
       "colour"},
      {std::string(MODULE_TE_PATH) + " --scenario " +
           write("type.json", text("{\"gpio_high\": \"16\"}")),
       "gpio_high"},
      {std::string(MODULE_TE_PATH) + " --scenario " +
           write("hex.json", text("{\"raw_hob_list\": \"0g\"}")),
       "raw_hob_list"},
      {std::string(MODULE_TE_PATH) + " --scenario " +
           write("range.json", text("{\"gpio_high\": [96]}")),
       "gpio_high"},
      {std::string(MODULE_TE_PATH) + " --scenario " + write("syntax.json", text("{")), "JSON"},
      {std::string(MODULE_TE_PATH) + " --scenario /nonexistent/board.json",
       "/nonexistent/board.json"},
  };
  for (const Case& c : cases) {
    testsupport::CommandResult result = testsupport::RunCommand(peirun + " " + c.arguments);
    EXPECT_EQ(result.status, 2) << c.arguments << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.arguments << "\n" << result.err;
  }
}

}  // namespace
}  // namespace moduletest
