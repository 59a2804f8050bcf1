// Stop points by kind: breakpoints as sets of addresses, watchpoints as ranges matched by the
// direction of the access.
#include "StopPoints.h"

#include <algorithm>

#include "image/Address.h"

namespace emu::gdb {

// A breakpoint's length is ignored, and inserting the same address twice leaves one entry in its
// set. A watchpoint inserted twice is stored twice, and each Remove takes one copy away.
bool StopPoints::Insert(StopPointKind kind, uint32_t address, uint32_t length) {
  switch (kind) {
    case StopPointKind::SoftwareBreak:
      softwareBreaks_.insert(address);
      return true;
    case StopPointKind::HardwareBreak:
      hardwareBreaks_.insert(address);
      return true;
    default:
      // Added in 64 bits: 0xFFFFFFF0 + 0x20 gives 0x100000010 and is refused, where a 32-bit sum
      // would wrap to 0x10.
      if (uint64_t{address} + length > image::kAddressSpace) return false;
      watches_.push_back({kind, address, length});
      return true;
  }
}

// True only if an entry was there. A watchpoint must match in kind, address and length.
bool StopPoints::Remove(StopPointKind kind, uint32_t address, uint32_t length) {
  switch (kind) {
    case StopPointKind::SoftwareBreak:
      return softwareBreaks_.erase(address) == 1;
    case StopPointKind::HardwareBreak:
      return hardwareBreaks_.erase(address) == 1;
    default: {
      auto it = std::find(watches_.begin(), watches_.end(), Watch{kind, address, length});
      if (it == watches_.end()) return false;
      watches_.erase(it);
      return true;
    }
  }
}

void StopPoints::Clear() {
  softwareBreaks_.clear();
  hardwareBreaks_.clear();
  watches_.clear();
}

std::optional<Stop> StopPoints::AtInstruction(uint32_t pc) const {
  if (softwareBreaks_.contains(pc)) return Stop{Stop::Reason::SoftwareBreak, kSignalTrap};
  if (hardwareBreaks_.contains(pc)) return Stop{Stop::Reason::HardwareBreak, kSignalTrap};
  return std::nullopt;
}

std::optional<Stop> StopPoints::AtAccess(uint32_t address, uint32_t size, bool write) const {
  for (const Watch& w : watches_) {
    // Both ranges are half-open. For a watch on 4 bytes at 0x1000, an access of 2 bytes at 0xFFE
    // ends at 0x1000 and misses; one of 4 bytes there overlaps and hits.
    if (uint64_t{address} + size <= w.address || address >= uint64_t{w.address} + w.length)
      continue;
    if (w.kind == StopPointKind::WriteWatch && !write) continue;
    if (w.kind == StopPointKind::ReadWatch && write) continue;
    const Stop::Reason reason = w.kind == StopPointKind::WriteWatch  ? Stop::Reason::WriteWatch
                                : w.kind == StopPointKind::ReadWatch ? Stop::Reason::ReadWatch
                                                                     : Stop::Reason::AccessWatch;
    // Carries the start of the watched range, not the accessed address. Among overlapping
    // watchpoints the earliest inserted match wins.
    return Stop{reason, kSignalTrap, w.address};
  }
  return std::nullopt;
}

}  // namespace emu::gdb
