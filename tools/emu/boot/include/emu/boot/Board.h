// The emulated board: one Unicorn engine set up once (memory map, foundation substitute,
// devices, hooks) and reused by every boot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "emu/board/Observer.h"
#include "emu/report/Report.h"
#include "emu/scenario/Scenario.h"

namespace image {
class TeImage;
}

namespace emu {

// The image cannot be placed at the scenario's load address (0, off the image's alignment, past
// 4 GiB, or over a fixed region): Detail() says why ("the image at 0xFEE00000-0xFEE007FF
// overlaps the pool"), for a caller that chose the address itself.
class PlacementError : public ScenarioError {
 public:
  explicit PlacementError(const std::string& detail)
      : ScenarioError("load_address: " + detail), detail_(detail) {}
  const std::string& Detail() const { return detail_; }

 private:
  std::string detail_;
};

class Board {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Resets all guest state, places the image at the scenario's load address, calls its
  // entry point and runs it to its return or to the first violation that stops it.
  // Throws PlacementError when the image cannot be placed at that address, InternalError
  // when the board itself fails.
  Report Boot(const image::TeImage& te, const Scenario& s);

  // Guest coverage for a coverage-guided fuzzer, off until set: every instruction the image
  // executes bumps counters[offset % size], offset counted from the TE header, saturating at
  // 255. The caller owns the counters and clears them; a null pointer or size 0 turns it off.
  void SetCoverageCounters(uint8_t* counters, size_t size);

  // Attaches an observer to every later boot (see emu/Observer.h), replacing any other;
  // null detaches it. The caller owns it and keeps it alive while it is attached.
  void SetObserver(BoardObserver* observer);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu
