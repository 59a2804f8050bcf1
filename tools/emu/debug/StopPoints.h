// The breakpoints and watchpoints gdb set, kept by the stub (never written into the image),
// and the stop each one makes.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "emu/debug/GdbProtocol.h"

namespace emu::gdb {

class StopPoints {
 public:
  bool Insert(StopPointKind kind, uint32_t address, uint32_t length);
  bool Remove(StopPointKind kind, uint32_t address, uint32_t length);
  void Clear();

  // The stop a breakpoint at `pc` makes, if there is one.
  std::optional<Stop> AtInstruction(uint32_t pc) const;
  // The stop a watchpoint over the access makes, if one covers it.
  std::optional<Stop> AtAccess(uint32_t address, uint32_t size, bool write) const;

 private:
  struct Watch {
    StopPointKind kind;
    uint32_t address;
    uint32_t length;
    bool operator==(const Watch&) const = default;
  };
  std::unordered_set<uint32_t> softwareBreaks_, hardwareBreaks_;
  std::vector<Watch> watches_;
};

}  // namespace emu::gdb
