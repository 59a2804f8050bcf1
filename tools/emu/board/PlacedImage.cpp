// Placing the image: the address checked against the rule fwpack rebase keeps and the
// board's fixed regions, the pages mapped, the image rebased into them.
#include "PlacedImage.h"

#include <algorithm>
#include <cstring>

#include "emu/board/Machine.h"
#include "emu/board/MemoryMap.h"
#include "emu/board/Session.h"
#include "image/Address.h"
#include "image/Error.h"
#include "image/Te.h"

namespace emu {
namespace {

struct FixedRegion {
  uint32_t begin;
  uint32_t size;
  const char* name;
};
constexpr FixedRegion kFixedRegions[] = {
    {kConfigBase, kConfigSize, "the PCI configuration window"},
    {kTrapBase, kTrapSize, "the trap page"},
    {kFoundationBase, kFoundationLimit - kFoundationBase, "the foundation area"},
    {kPoolBase, kPoolSize, "the pool"},
    {kStackBase, kStackTop - kStackBase, "the stack"},
    {kBoardPage, kBoardPageSize, "the board windows"},
};

// Throws PlacementError when [begin, end) cannot hold the image placed at loadAddress.
void CheckPlacement(const image::TeImage& te, uint32_t loadAddress, uint64_t begin, uint64_t end) {
  // The rule fwpack rebase keeps: not 0, on the image's alignment, below 4 GiB.
  try {
    te.CheckPlacement(loadAddress);
  } catch (const image::FormatError& e) {
    throw PlacementError(e.what());
  }
  std::string range = Hex(loadAddress, 8) + "-" + Hex(uint64_t{loadAddress} + te.Size() - 1, 8);
  for (const FixedRegion& r : kFixedRegions)
    if (begin < uint64_t{r.begin} + r.size && r.begin < end)
      throw PlacementError("the image at " + range + " overlaps " + r.name);
}

}  // namespace

void PlacedImage::Place(uc_engine* uc, const image::TeImage& te, uint32_t loadAddress) {
  if (placed_ && loadAddress == load_ && te.Bytes() == source_) return;
  uint64_t begin = image::AlignDown(loadAddress, kPageSize);
  uint64_t end = image::AlignUp(uint64_t{loadAddress} + te.Size(), kPageSize);
  CheckPlacement(te, loadAddress, begin, end);

  if (placed_) DropTranslations(uc);
  if (placed_ && (begin != mapBegin_ || end != mapEnd_)) {
    Check(uc_mem_unmap(uc, mapBegin_, mapEnd_ - mapBegin_), "unmap image");
    placed_ = false;
  }
  if (!placed_) Check(uc_mem_map(uc, begin, end - begin, UC_PROT_READ | UC_PROT_EXEC), "map image");
  pages_.assign(end - begin, 0);
  std::vector<uint8_t> relocated = te.Relocated(loadAddress);
  std::memcpy(pages_.data() + (loadAddress - begin), relocated.data(), relocated.size());
  Check(uc_mem_write(uc, begin, pages_.data(), pages_.size()), "write image");

  FindExits(loadAddress, te.Size(), begin);
  instructions_.Reset(std::move(relocated));
  placed_ = true;
  source_ = te.Bytes();
  load_ = loadAddress;
  size_ = te.Size();
  mapBegin_ = begin;
  mapEnd_ = end;
}

// Code translated from the previous image must not run again. The engine never reuses the room
// of code it drops, and the refill of its full buffer in the middle of a run crashes it (in
// tb_set_jmp_target, after some 200,000 different images in one engine, as the fuzz targets
// boot them); so once the images replaced add up to kFlushAfter, all its translated code goes,
// between runs, which empties the buffer.
void PlacedImage::DropTranslations(uc_engine* uc) {
  constexpr uint64_t kFlushAfter = 16 << 20;
  replacedSinceFlush_ += mapEnd_ - mapBegin_;
  if (replacedSinceFlush_ < kFlushAfter) {
    Check(uc_ctl_remove_cache(uc, mapBegin_, mapEnd_), "drop translated code");
    return;
  }
  Check(uc_ctl(uc, UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0)), "drop all translated code");
  replacedSinceFlush_ = 0;
}

// The engine's run ends before each instruction of the image it cannot translate: every
// offset is a possible start, as a hostile image may jump anywhere. The bytes up to the page's
// end are what the engine decodes there.
void PlacedImage::FindExits(uint32_t loadAddress, uint32_t size, uint64_t begin) {
  exits_.clear();
  size_t first = loadAddress - begin;
  for (size_t at = first; at < first + size; ++at)
    if (Untranslatable(pages_.data() + at, pages_.size() - at)) exits_.push_back(begin + at);
}

void PlacedImage::ArmExits(uc_engine* uc) {
  Check(uc_ctl_set_exits(uc, exits_.data(), exits_.size()), "set the exits");
}

bool PlacedImage::EndsBefore(uint64_t address) const {
  return std::binary_search(exits_.begin(), exits_.end(), address);
}

}  // namespace emu
