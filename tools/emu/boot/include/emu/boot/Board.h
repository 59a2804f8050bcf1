// The emulated board assembled: the machine (CPU, memory map, hooks) hosting the platform
// (foundation and devices), with the coverage collector the environment names attached.
// One Unicorn engine, set up once and reused by every boot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "emu/board/Machine.h"
#include "emu/board/Observer.h"
#include "emu/report/Report.h"
#include "emu/scenario/Scenario.h"

namespace image {
class TeImage;
}

namespace emu {

class Board {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // See Machine::Boot.
  Report Boot(const image::TeImage& te, const Scenario& s);

  // See Machine::SetCoverageCounters.
  void SetCoverageCounters(uint8_t* counters, size_t size);

  // Attaches an observer to every later boot (see emu/board/Observer.h), replacing any other;
  // null detaches it. The caller owns it and keeps it alive while it is attached.
  void SetObserver(BoardObserver* observer);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace emu
