// The board's parts, built in the order they need each other, and the observers it shows a
// boot to: the environment's coverage collector, then the caller's.
#include "emu/boot/Board.h"

#include "emu/board/Session.h"
#include "emu/coverage/Coverage.h"
#include "emu/platform/EmulatedPlatform.h"

namespace emu {

struct Board::Parts {
  Session session;
  EmulatedPlatform platform{session};
  Machine machine{session, platform};
  BoardObserver* environmentCoverage = CoverageFromEnvironment();
  ObserverList attached;

  void Attach(BoardObserver* observer) {
    attached = ObserverList({environmentCoverage, observer});
    machine.SetObserver(attached.Empty() ? nullptr : &attached);
  }
};

Board::Board() : parts_(std::make_unique<Parts>()) {
  parts_->Attach(nullptr);  // the environment's coverage collector, if there is one
}
Board::~Board() = default;

Report Board::Boot(const image::TeImage& te, const Scenario& s) {
  return parts_->machine.Boot(te, s);
}

void Board::SetCoverageCounters(uint8_t* counters, size_t size) {
  parts_->machine.SetCoverageCounters(counters, size);
}

void Board::SetObserver(BoardObserver* observer) { parts_->Attach(observer); }

}  // namespace emu
