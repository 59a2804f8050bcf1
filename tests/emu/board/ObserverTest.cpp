// An observer attached to the board sees the boot as it runs: the entry registers, every
// image instruction, every outside effect with the instruction that caused it, and the
// guest's writes; detached, it sees nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <vector>

#include "ProbeBoard.h"
#include "ProbeProtocol.h"
#include "emu/board/Observer.h"
#include "emu/boot/Board.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"
#include "image/Te.h"

namespace {

using namespace emu_test;

// Copies what each callback hands over, so that a test can compare it with the report once the
// boot has returned. Nothing here is reset between boots: the counters and lists would go on
// growing, so each test uses a fresh recorder for its single boot.
struct Recorder : emu::BoardObserver {
  struct Seen {
    size_t index;
    emu::EventKind kind;
    uint32_t pc;
  };
  int starts = 0, ends = 0;
  uint32_t entryEsp = 0, entryEip = 0, returnAddress = 0, servicesArgument = 0;
  std::vector<uint32_t> pcs;
  std::vector<Seen> events;
  std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> writes;  // address, size, value
  std::optional<uint32_t> endStatus;

  void OnBootStart(emu::Guest& guest) override {
    ++starts;
    entryEsp = guest.Get(emu::Guest::Register::Esp);
    entryEip = guest.Get(emu::Guest::Register::Eip);
    // At entry the stack is that of a 32-bit cdecl call: the return address at ESP, the first
    // argument at ESP + 4 and the second at ESP + 8, which is the one read next.
    guest.Read(entryEsp, &returnAddress, 4);
    guest.Read(entryEsp + 8, &servicesArgument, 4);
  }
  void OnInstruction(uint32_t pc, emu::Guest&) override { pcs.push_back(pc); }
  void OnEvent(size_t index, const emu::Event& e, uint32_t pc) override {
    events.push_back({index, e.kind, pc});
  }
  void OnMemory(Access access, uint32_t, uint32_t address, uint32_t size, uint64_t value) override {
    if (access == Access::Write) writes.emplace_back(address, size, value);
  }
  void OnBootEnd(const emu::Report& r) override {
    ++ends;
    // Copied as an optional, so a boot that ends without a status stays distinct from one that
    // returns 0.
    endStatus = r.status;
  }
};

emu::Scenario Probing(ProbeAction action) { return emu::ParseScenario({{"file_handle", action}}); }

TEST(Observer, SeesEntryInstructionsAndEachEffectWithItsCause) {
  emu::Board board;
  Recorder seen;
  board.SetObserver(&seen);
  const emu::Scenario s = Probing(kProbeInstallPolicy);
  const emu::Report r = board.Boot(Probe(), s);
  const uint32_t entry = Probe().EntryAddress(s.loadAddress);

  EXPECT_EQ(seen.starts, 1);
  EXPECT_EQ(seen.entryEsp, kEntryEsp);
  EXPECT_EQ(seen.entryEip, entry);
  EXPECT_EQ(seen.returnAddress, kReturnStub);
  EXPECT_EQ(seen.servicesArgument, kServicesCell);

  // The report's own count is the measure: one callback for each instruction it counted, none
  // skipped or repeated.
  ASSERT_EQ(seen.pcs.size(), r.metrics.instructions);
  EXPECT_EQ(seen.pcs.front(), entry);

  // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(seen.events.size(), r.trace.size());
  ASSERT_FALSE(seen.events.empty());
  for (size_t i = 0; i < seen.events.size(); ++i) {
    const Recorder::Seen& e = seen.events[i];
    EXPECT_EQ(e.index, i);
    EXPECT_EQ(e.kind, r.trace[i].kind);
    EXPECT_NE(std::find(seen.pcs.begin(), seen.pcs.end(), e.pc), seen.pcs.end()) << "event " << i;
    if (e.kind == emu::EventKind::AllocatePool || e.kind == emu::EventKind::InstallPpi) {
      // A service is reached through its table pointer: CALL r/m32 (FF /2), or JMP r/m32
      // (FF /4) where the probe tail-calls it.
      const uint8_t* code = Probe().Bytes().data() + (e.pc - s.loadAddress);
      EXPECT_EQ(code[0], 0xFF) << "event " << i;
      // Bits 3 to 5 of the ModRM byte extend the opcode: 0x50 >> 3 & 7 is 2, a CALL, and 0x60 >> 3
      // & 7 is 4, a JMP.
      EXPECT_TRUE((code[1] >> 3 & 7) == 2 || (code[1] >> 3 & 7) == 4) << "event " << i;
    }
  }
  EXPECT_EQ(seen.ends, 1);
  EXPECT_EQ(seen.endStatus, r.status);
}

TEST(Observer, SeesTheGuestsWritesIncludingOnesThatAreViolations) {
  emu::Board board;
  Recorder seen;
  board.SetObserver(&seen);
  const emu::Report r = board.Boot(Probe(), Probing(kProbePoolOverrun));
  // block[4] = 1 inside the 5-byte block, block[5] = 1 just past it.
  const std::tuple<uint32_t, uint32_t, uint64_t> inside{kFirstPoolBlock + 4, 1, 1},
      past{kFirstPoolBlock + 5, 1, 1};
  EXPECT_NE(std::find(seen.writes.begin(), seen.writes.end(), inside), seen.writes.end());
  // The write past the block must reach the observer too, although the board reports it as a
  // violation.
  EXPECT_NE(std::find(seen.writes.begin(), seen.writes.end(), past), seen.writes.end());
  EXPECT_EQ(r.violations, std::vector<std::string>{"write outside pool blocks at 0xFEE00005"});
  for (const auto& [address, size, value] : seen.writes) {
    // The ends are exclusive, so a write may finish exactly at one. The overrun passes as well: it
    // leaves its block, not the pool's range.
    bool pool = address >= kFirstPoolBlock && address + size <= kPoolEnd;
    bool stack = address >= kStackBase && address + size <= kStackTop;
    EXPECT_TRUE(pool || stack) << std::hex << address;
  }
}

TEST(Observer, DetachedSeesNothing) {
  emu::Board board;
  Recorder seen;
  board.SetObserver(&seen);
  // Attached first, so that the test proves detaching and not just a board that never had an
  // observer.
  board.SetObserver(nullptr);
  const emu::Report r = board.Boot(Probe(), Probing(kProbeInstallPolicy));
  // Shows that the guest ran to its return, without which the empty recorder would prove nothing.
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(seen.starts + seen.ends, 0);
  EXPECT_TRUE(seen.pcs.empty() && seen.events.empty() && seen.writes.empty());
}

// An observer that stops watching (a debugger that detached) is shown no instruction and no
// access after it says so, and the boot runs on as it would without it.
TEST(Observer, OneThatStopsWatchingIsShownNoMoreInstructionsOrAccesses) {
  struct Quitter : Recorder {
    size_t watchFor = 5;
    size_t accesses = 0;
    bool watching = true;
    void OnInstruction(uint32_t pc, emu::Guest& guest) override {
      Recorder::OnInstruction(pc, guest);
      if (pcs.size() < watchFor) return;
      watching = false;
      guest.WantsChanged();
      accesses = 0;
    }
    void OnMemory(Access, uint32_t, uint32_t, uint32_t, uint64_t) override { ++accesses; }
    bool WantsInstructions() const override { return watching; }
    bool WantsMemory() const override { return watching; }
  };
  emu::Board plain;
  const emu::Report alone = plain.Boot(Probe(), Probing(kProbeInstallPolicy));
  emu::Board board;
  Quitter seen;
  board.SetObserver(&seen);
  const emu::Report r = board.Boot(Probe(), Probing(kProbeInstallPolicy));
  EXPECT_EQ(seen.pcs.size(), seen.watchFor);
  EXPECT_EQ(seen.accesses, 0u);
  ASSERT_GT(r.metrics.instructions, seen.watchFor);
  EXPECT_EQ(r.metrics.instructions, alone.metrics.instructions);
  EXPECT_EQ(r.status, alone.status);
  EXPECT_EQ(seen.ends, 1);
}

}  // namespace
