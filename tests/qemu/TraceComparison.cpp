// The emulator's events turned into the accesses QEMU logs, and the two lists compared.
#include "TraceComparison.h"

#include <algorithm>

namespace qemutest {

// Maps the emulator's events to the form of QEMU's log and compares the two lists. PredictedAccess
// decides for a single event, PredictedAccesses applies it to a whole trace in order, and
// SameAccesses sets the result against the log.
std::optional<Access> PredictedAccess(const Board& board, const emu::Event& e) {
  const bool port = e.kind == emu::EventKind::IoRead || e.kind == emu::EventKind::IoWrite;
  const bool memory = e.kind == emu::EventKind::MmioRead || e.kind == emu::EventKind::MmioWrite;
  if (!port && !memory) return std::nullopt;
  // Only the access's first address is tested, and the window's end is exclusive. Port accesses
  // are kept whatever their number.
  if (board.devices && memory && e.address >= kWindowBase &&
      e.address < kWindowBase + kWindowSize) {
    return std::nullopt;
  }
  return Access{port, e.kind == emu::EventKind::IoWrite || e.kind == emu::EventKind::MmioWrite,
                e.address, e.width, e.value};
}

std::vector<Access> PredictedAccesses(const Board& board, const emu::Report& report) {
  std::vector<Access> accesses;
  for (const emu::Event& e : report.trace) {
    if (const auto a = PredictedAccess(board, e)) accesses.push_back(*a);
  }
  return accesses;
}

namespace {

bool SameAccess(const Access& logged, const Access& predicted) {
  // An absent logged value matches any prediction, but a logged value never matches an absent
  // prediction.
  return logged.port == predicted.port && logged.write == predicted.write &&
         logged.address == predicted.address && logged.width == predicted.width &&
         (!logged.value || logged.value == predicted.value);
}

}  // namespace

bool SameAccesses(const std::vector<Access>& logged, const std::vector<Access>& predicted) {
  // The sizes are compared first because this form of std::equal reads as many predicted entries
  // as there are logged ones.
  return logged.size() == predicted.size() &&
         std::equal(logged.begin(), logged.end(), predicted.begin(), SameAccess);
}

std::string DescribeAccesses(const std::vector<Access>& accesses) {
  std::string text;
  for (const Access& a : accesses) text += "  " + Describe(a) + "\n";
  return text;
}

}  // namespace qemutest
