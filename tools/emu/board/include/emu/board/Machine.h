// The board's CPU and memory: one Unicorn engine set up once (memory map, hooks, instruction
// checks) and reused by every boot, hosting a Platform and shown to an observer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "emu/board/Observer.h"
#include "emu/board/Platform.h"
#include "emu/board/Session.h"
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

class Machine {
 public:
  // `session` and `platform` outlive the machine; the platform acts on the same session.
  Machine(Session& session, Platform& platform);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Resets all guest state, places the image at the scenario's load address, calls its
  // entry point and runs it to its return or to the first violation that stops it.
  // Throws PlacementError when the image cannot be placed at that address, InternalError
  // when the board itself fails.
  Report Boot(const image::TeImage& te, const Scenario& s);

  // A counting hook for a coverage-guided fuzzer, off until set: every instruction the image
  // executes bumps counters[offset % size], offset counted from the TE header, saturating at
  // 255. The caller owns the counters and clears them; a null pointer or size 0 turns it off.
  void SetCoverageCounters(uint8_t* counters, size_t size);

  // Shows every later boot to `observer` (see emu/board/Observer.h); null shows it to none.
  // The caller keeps it alive while it is set.
  void SetObserver(BoardObserver* observer);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu
