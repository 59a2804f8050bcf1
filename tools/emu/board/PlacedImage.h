// The image as the engine holds it: its mapped pages, where it was placed, the cache of its
// classified instructions and the addresses where the engine's run ends; placed again only
// when its bytes or address change.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <vector>

#include "Instructions.h"

namespace image {
class TeImage;
}

namespace emu {

class PlacedImage {
 public:
  // Maps `te` at `loadAddress` (unless it is there already) and drops code translated from
  // the previous image. Throws PlacementError when the address is refused.
  void Place(uc_engine* uc, const image::TeImage& te, uint32_t loadAddress);

  uint32_t Load() const { return load_; }  // the TE header's address
  uint32_t Size() const { return size_; }
  uint64_t MapBegin() const { return mapBegin_; }  // the mapped pages
  uint64_t MapEnd() const { return mapEnd_; }
  const uint8_t* Pages() const { return pages_.data(); }
  // Sets the exits before the image's instructions the engine cannot translate, for one run
  // (Session::Finish clears them).
  void ArmExits(uc_engine* uc);
  // True at an instruction of the image the engine cannot translate, where its run ends.
  bool EndsBefore(uint64_t address) const;
  InstructionCache& Instructions() { return instructions_; }

 private:
  bool placed_ = false;
  std::vector<uint8_t> source_;  // the TE bytes placed
  uint32_t load_ = 0;
  uint32_t size_ = 0;
  uint64_t mapBegin_ = 0;
  uint64_t mapEnd_ = 0;
  std::vector<uint8_t> pages_;
  InstructionCache instructions_;
  std::vector<uint64_t> exits_;      // ascending: the addresses of those instructions
  uint64_t replacedSinceFlush_ = 0;  // bytes of images replaced since all code was dropped

  void DropTranslations(uc_engine* uc);
  void FindExits(uint32_t loadAddress, uint32_t size, uint64_t begin);
};

}  // namespace emu
