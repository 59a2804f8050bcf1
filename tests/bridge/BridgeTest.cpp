// The variable-PPI bridge: its file waits for the PI read-only variable PPI, its entry
// installs the older PPI, and the older PPI's members hand every argument to the PI PPI's
// members and every status back unchanged. The members are called on a bare Unicorn engine
// whose services table and PI PPI are traps recording what they receive.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/base/Status.h"
#include "emu/boot/Board.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"
#include "image/Ffs.h"
#include "image/Guids.h"
#include "image/Te.h"
#include "image/Volume.h"

namespace {

// Registry GUIDs as they are stored (platform facts).
constexpr uint8_t kVariable2PpiBytes[16] = {0xF5, 0x6E, 0xB8, 0x2A, 0xB5, 0xEC, 0x34, 0x41,
                                            0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4};
constexpr uint8_t kVariablePpiBytes[16] = {0xC6, 0x90, 0xDC, 0x3C, 0xFB, 0x13, 0x75, 0x4A,
                                           0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA};
constexpr uint32_t kWarning = 0x00000004;
constexpr uint32_t kPpiFlags = 0x80000010;  // PPI, terminate list

TEST(BridgeFile, WaitsForThePiVariablePpiAndSitsInTheModulesVolume) {
  const std::vector<uint8_t> bytes = image::ReadFile(BRIDGE_FFS_PATH);
  const image::FfsFile file = image::ParseWholeFfsFile(bytes);
  EXPECT_EQ(image::GuidText(file.Header.Name), BRIDGE_FILE_GUID);
  EXPECT_EQ(file.Header.Type, image::kFfsTypePeim);
  const std::optional<image::FfsSection> depex =
      image::FindFfsSection(bytes, file, image::kSectionPeiDepex);
  ASSERT_TRUE(depex.has_value());
  std::vector<uint8_t> expected{0x02};
  expected.insert(expected.end(), kVariable2PpiBytes, kVariable2PpiBytes + 16);
  expected.push_back(0x08);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + depex->DataOffset(),
                                 bytes.begin() + depex->DataOffset() + depex->DataSize()),
            expected);

  const image::TeImage te = image::TeImage::Parse(image::ReadFile(BRIDGE_TE_PATH));
  constexpr uint32_t kWritable = 0x80000000u;
  for (const image::SectionHeader& section : te.Sections()) {
    EXPECT_EQ(section.Characteristics & kWritable, 0u) << section.Name;
  }

  std::vector<std::string> names;
  for (const image::FfsFile& f : image::ParseVolume(image::ReadFile(MODULE_FV_PATH)).Files) {
    if (f.Header.Type == image::kFfsTypePeim) names.push_back(image::GuidText(f.Header.Name));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{image::GuidText(image::kModuleFileGuid), BRIDGE_FILE_GUID}));
}

// The bridge image the entry and call cases boot: the built one, or, with BRIDGE_IMAGE set,
// another build of its sources (tests/edk2 runs them on EDK2's).
std::string BridgeImage() {
  const char* other = std::getenv("BRIDGE_IMAGE");
  return other != nullptr ? other : BRIDGE_TE_PATH;
}

// The emulated board's foundation takes the bridge's entry like any PEIM's.
TEST(BridgeEntry, InstallsTheOlderVariablePpiOnTheEmulatedBoard) {
  emu::Board board;
  const image::TeImage te = image::TeImage::Parse(image::ReadFile(BridgeImage()));
  emu::Scenario scenario;
  scenario.loadAddress = te.LinkedAddress();  // where peirun boots a TE image
  const emu::Report report = board.Boot(te, scenario);
  EXPECT_EQ(report.status.value_or(~0u), emu::kEfiSuccess);
  EXPECT_TRUE(report.installed);
  ASSERT_TRUE(report.descriptorGuid.has_value());
  EXPECT_EQ(image::GuidText(*report.descriptorGuid), "3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA");
  EXPECT_EQ(report.violations, std::vector<std::string>{});
}

// What the bridge installs must outlive its entry: the board hands the stack to the next PEIM
// once the entry returns. The bridge built with its descriptor in the entry's frame fails.
TEST(BridgeEntry, ADescriptorInTheEntrysFrameFailsOnTheEmulatedBoard) {
  emu::Board board;
  const emu::Report report = board.Boot(
      image::TeImage::Parse(image::ReadFile(STACK_DESCRIPTOR_BRIDGE_TE_PATH)), emu::Scenario{});
  EXPECT_EQ(report.status.value_or(~0u), emu::kEfiSuccess);
  ASSERT_EQ(report.violations.size(), 1u);
  EXPECT_EQ(report.violations[0].rfind("InstallPpi: the descriptor of the PPI "
                                       "3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA installed with the "
                                       "descriptor at 0xFEF0",
                                       0),
            0u)
      << report.violations[0];
  EXPECT_FALSE(report.descriptorGuid.has_value()) << "the descriptor outlived the stack";
}

// A bare engine: the bridge in place at its linked address, a services cell and table whose
// LocatePpi and InstallPpi are traps, a PI PPI whose two members are traps, a stack and a
// scratch page for the arguments. Each trap records the cdecl arguments and answers a status.
class BridgeCalls : public testing::Test {
 protected:
  static constexpr uint32_t kServices = 0x10000;  // the cell; the table follows at +0x10
  static constexpr uint32_t kTable = kServices + 0x10;
  static constexpr uint32_t kPiPpi = 0x10100;
  static constexpr uint32_t kTraps = 0x11000;
  static constexpr uint32_t kLocatePpi = kTraps, kInstallPpi = kTraps + 4,
                            kGetVariable2 = kTraps + 8, kNextVariableName2 = kTraps + 12,
                            kReturn = kTraps + 16;
  static constexpr uint32_t kStackBase = 0x20000, kStackTop = 0x30000;
  static constexpr uint32_t kCallFrame = kStackTop - 0x100;
  static constexpr uint32_t kScratch = 0x40000;

  struct Trap {
    uint32_t address;
    std::vector<uint32_t> args;
  };

  void SetUp() override {
    teAddress_ = te_.LinkedAddress();
    ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), UC_ERR_OK);
    const uint32_t imagePage = teAddress_ & ~0xFFFu;
    Map(imagePage, (teAddress_ - imagePage + te_.Size() + 0xFFF) & ~0xFFFu);
    Write(teAddress_, te_.Bytes().data(), te_.Size());
    Map(kServices, 0x2000);
    Map(kStackBase, kStackTop - kStackBase);
    Map(kScratch, 0x1000);
    Write32(kServices, kTable);
    Write32(kTable + 0x18, kInstallPpi);
    Write32(kTable + 0x20, kLocatePpi);
    Write32(kPiPpi, kGetVariable2);
    Write32(kPiPpi + 4, kNextVariableName2);
    const uint8_t ret[] = {0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3,
                           0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xF4};
    Write(kTraps, ret, sizeof(ret));
    uc_hook hook;
    ASSERT_EQ(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnTrap), this, kTraps,
                          kTraps + sizeof(ret)),
              UC_ERR_OK);
  }
  void TearDown() override {
    if (uc_) uc_close(uc_);
  }

  void Map(uint32_t address, uint32_t size) {
    ASSERT_EQ(uc_mem_map(uc_, address, size, UC_PROT_ALL), UC_ERR_OK) << std::hex << address;
  }
  void Write(uint32_t address, const void* data, size_t size) {
    ASSERT_EQ(uc_mem_write(uc_, address, data, size), UC_ERR_OK);
  }
  void Write32(uint32_t address, uint32_t value) { Write(address, &value, 4); }
  uint32_t Read32(uint32_t address) {
    uint32_t value = 0;
    uc_mem_read(uc_, address, &value, 4);
    return value;
  }
  std::vector<uint8_t> ReadBytes(uint32_t address, size_t size) {
    std::vector<uint8_t> bytes(size);
    uc_mem_read(uc_, address, bytes.data(), size);
    return bytes;
  }

  // Calls the cdecl function at address with args and returns EAX. The callee's frames lie
  // below kCallFrame.
  uint32_t Call(uint32_t address, const std::vector<uint32_t>& args) {
    uint32_t esp = kCallFrame;
    for (auto a = args.rbegin(); a != args.rend(); ++a) Write32(esp -= 4, *a);
    Write32(esp -= 4, kReturn);
    uc_reg_write(uc_, UC_X86_REG_ESP, &esp);
    EXPECT_EQ(uc_emu_start(uc_, address, kReturn, 0, 1'000'000), UC_ERR_OK);
    uint32_t eip = 0, eax = 0;
    uc_reg_read(uc_, UC_X86_REG_EIP, &eip);
    uc_reg_read(uc_, UC_X86_REG_EAX, &eax);
    EXPECT_EQ(eip, kReturn) << "the call did not return";
    return eax;
  }

  // Runs the entry with InstallPpi answering status, then overwrites the stack its frames
  // used, as the next PEIM's would; returns the older PPI's address.
  uint32_t InstallBridge(uint32_t status = emu::kEfiSuccess) {
    installStatus_ = status;
    EXPECT_EQ(Call(te_.EntryAddress(teAddress_), {0, kServices}), status);
    const std::vector<uint8_t> reused(kCallFrame - kStackBase, 0xAF);
    Write(kStackBase, reused.data(), reused.size());
    const auto install = std::find_if(traps_.begin(), traps_.end(),
                                      [](const Trap& t) { return t.address == kInstallPpi; });
    if (install == traps_.end()) {
      ADD_FAILURE() << "the entry did not call InstallPpi";
      return 0;
    }
    EXPECT_EQ(install->args[0], kServices);
    const uint32_t descriptor = install->args[1];
    EXPECT_EQ(Read32(descriptor), kPpiFlags);
    EXPECT_EQ(ReadBytes(Read32(descriptor + 4), 16),
              std::vector<uint8_t>(kVariablePpiBytes, kVariablePpiBytes + 16));
    traps_.clear();
    return Read32(descriptor + 8);
  }

  std::vector<Trap> TrapsAt(uint32_t address) const {
    std::vector<Trap> found;
    for (const Trap& t : traps_) {
      if (t.address == address) found.push_back(t);
    }
    return found;
  }

  static void OnTrap(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    auto* self = static_cast<BridgeCalls*>(user);
    if (address == kReturn) return;
    uint32_t esp = 0;
    uc_reg_read(uc, UC_X86_REG_ESP, &esp);
    Trap trap{static_cast<uint32_t>(address), std::vector<uint32_t>(6)};
    uc_mem_read(uc, esp + 4, trap.args.data(), 6 * 4);
    self->traps_.push_back(trap);
    uint32_t eax = 0;
    if (address == kInstallPpi) {
      eax = self->installStatus_;
    } else if (address == kLocatePpi) {
      std::vector<uint8_t> guid(16);
      uc_mem_read(uc, trap.args[1], guid.data(), 16);
      const bool variable2 = std::memcmp(guid.data(), kVariable2PpiBytes, 16) == 0;
      eax = variable2 ? self->locateStatus_ : emu::kEfiNotFound;
      if (variable2 && !self->locateGivesNull_ && !(eax & 0x80000000u)) {
        const uint32_t ppi = kPiPpi;
        uc_mem_write(uc, trap.args[4], &ppi, 4);
      }
    } else {
      eax = self->memberStatus_;
      if (address == kGetVariable2 && eax == emu::kEfiBufferTooSmall) {
        uc_mem_write(uc, trap.args[4], &self->neededSize_, 4);  // *DataSize
      }
    }
    uc_reg_write(uc, UC_X86_REG_EAX, &eax);
  }

  uc_engine* uc_ = nullptr;
  image::TeImage te_ = image::TeImage::Parse(image::ReadFile(BridgeImage()));
  uint32_t teAddress_ = 0;
  std::vector<Trap> traps_;
  uint32_t installStatus_ = emu::kEfiSuccess;
  uint32_t locateStatus_ = emu::kEfiSuccess;
  bool locateGivesNull_ = false;
  uint32_t memberStatus_ = emu::kEfiSuccess;
  uint32_t neededSize_ = 300;
};

TEST_F(BridgeCalls, EntryReturnsInstallPpisStatus) {
  for (uint32_t status : {emu::kEfiSuccess, emu::kEfiOutOfResources}) {
    SCOPED_TRACE(status);
    InstallBridge(status);
  }
}

// Every argument after PeiServices reaches the PI member as it was given, the PI PPI itself
// comes first, and the member's status is the caller's; each call locates the PI PPI anew.
TEST_F(BridgeCalls, MembersForwardArgumentsAndStatusesUnchanged) {
  const uint32_t ppi = InstallBridge();
  const uint32_t getVariable = Read32(ppi), getNextVariableName = Read32(ppi + 4);
  const uint32_t name = kScratch, guid = kScratch + 0x40, attributes = kScratch + 0x60,
                 size = kScratch + 0x64, data = kScratch + 0x100;
  for (uint32_t status : {emu::kEfiSuccess, kWarning, emu::kEfiBufferTooSmall, emu::kEfiNotFound}) {
    SCOPED_TRACE(status);
    memberStatus_ = status;
    traps_.clear();
    Write32(size, 16);
    EXPECT_EQ(Call(getVariable, {kServices, name, guid, attributes, size, data}), status);
    EXPECT_EQ(Call(getVariable, {kServices, name, guid, 0, size, 0}), status);
    EXPECT_EQ(Call(getNextVariableName, {kServices, size, name, guid}), status);

    const std::vector<Trap> locates = TrapsAt(kLocatePpi);
    ASSERT_EQ(locates.size(), 3u);
    for (const Trap& l : locates) {
      EXPECT_EQ(l.args[0], kServices);
      EXPECT_EQ(ReadBytes(l.args[1], 16),
                std::vector<uint8_t>(kVariable2PpiBytes, kVariable2PpiBytes + 16));
      EXPECT_EQ(l.args[2], 0u);  // instance
      EXPECT_EQ(l.args[3], 0u);  // no descriptor asked for
      EXPECT_NE(l.args[4], 0u);  // where the PPI's address goes
    }
    const std::vector<Trap> gets = TrapsAt(kGetVariable2);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].args, (std::vector<uint32_t>{kPiPpi, name, guid, attributes, size, data}));
    EXPECT_EQ(gets[1].args, (std::vector<uint32_t>{kPiPpi, name, guid, 0, size, 0}));
    const std::vector<Trap> nexts = TrapsAt(kNextVariableName2);
    ASSERT_EQ(nexts.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>(nexts[0].args.begin(), nexts[0].args.begin() + 4),
              (std::vector<uint32_t>{kPiPpi, size, name, guid}));
  }
  // The size probe: the needed size the PI member wrote reaches the caller.
  memberStatus_ = emu::kEfiBufferTooSmall;
  Write32(size, 0);
  EXPECT_EQ(Call(getVariable, {kServices, name, guid, 0, size, 0}), emu::kEfiBufferTooSmall);
  EXPECT_EQ(Read32(size), neededSize_);
}

// A warning from LocatePpi is no error: the PPI it delivered is called, and the status is the
// member's.
TEST_F(BridgeCalls, ALocateWarningWithAPointerStillReachesThePiPpi) {
  const uint32_t ppi = InstallBridge();
  locateStatus_ = kWarning;
  memberStatus_ = emu::kEfiSuccess;
  Write32(kScratch + 0x64, 16);
  EXPECT_EQ(Call(Read32(ppi),
                 {kServices, kScratch, kScratch + 0x40, 0, kScratch + 0x64, kScratch + 0x100}),
            emu::kEfiSuccess);
  EXPECT_EQ(Call(Read32(ppi + 4), {kServices, kScratch + 0x64, kScratch, kScratch + 0x40}),
            emu::kEfiSuccess);
  EXPECT_EQ(TrapsAt(kGetVariable2).size(), 1u);
  EXPECT_EQ(TrapsAt(kNextVariableName2).size(), 1u);
}

// Without the PI PPI no member is called: LocatePpi's error is the status, and a lookup that
// claims success without a pointer gives EFI_NOT_FOUND.
TEST_F(BridgeCalls, MembersWithoutThePiPpiFailWithoutCallingIt) {
  const uint32_t ppi = InstallBridge();
  struct Case {
    const char* name;
    uint32_t locateStatus;
    bool givesNull;
    uint32_t expected;
  } cases[] = {
      {"not found", emu::kEfiNotFound, false, emu::kEfiNotFound},
      {"other error", emu::kEfiOutOfResources, false, emu::kEfiOutOfResources},
      {"success without a pointer", emu::kEfiSuccess, true, emu::kEfiNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    locateStatus_ = c.locateStatus;
    locateGivesNull_ = c.givesNull;
    traps_.clear();
    Write32(kScratch + 0x64, 16);
    EXPECT_EQ(Call(Read32(ppi),
                   {kServices, kScratch, kScratch + 0x40, 0, kScratch + 0x64, kScratch + 0x100}),
              c.expected);
    EXPECT_EQ(Call(Read32(ppi + 4), {kServices, kScratch + 0x64, kScratch, kScratch + 0x40}),
              c.expected);
    EXPECT_EQ(TrapsAt(kLocatePpi).size(), 2u);
    EXPECT_TRUE(TrapsAt(kGetVariable2).empty());
    EXPECT_TRUE(TrapsAt(kNextVariableName2).empty());
    EXPECT_EQ(Read32(kScratch + 0x64), 16u);
  }
}

}  // namespace
