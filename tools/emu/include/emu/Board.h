// The emulated board: one Unicorn engine set up once (memory map, foundation substitute,
// devices, hooks) and reused by every boot.
#pragma once

#include <memory>

#include "emu/Report.h"
#include "emu/Scenario.h"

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

  // Resets all guest state, places the image at the scenario's load address, calls its
  // entry point and runs it to its return or to the first violation that stops it.
  // Throws ScenarioError when the image cannot be placed at that address.
  Report Boot(const image::TeImage& te, const Scenario& s);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu
