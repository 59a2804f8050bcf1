// The safer-mode check's steps from both sides, compared, and each real wait measured.
#include "SaferModeComparison.h"

#include <algorithm>
#include <cmath>

#include "TraceComparison.h"
#include "image/Hex.h"

namespace qemutest {
namespace {

// Turns QEMU's logged accesses and the emulator's events into step lists of one form, so that
// SameSteps can compare them although the two sides may read the timer a different number of
// times. Both builders pass timer readings to AddReading, which gathers neighbours into one wait
// until another access comes between. Waits then takes the readings out, for WaitFault to hold
// against a required time and CrossesWrap to search for a wrap.
constexpr uint8_t kLpcDevice = 31;
constexpr uint16_t kPmBaseRegister = 0x40;

void AddReading(std::vector<CheckStep>& steps, uint32_t reading) {
  // A new wait is opened only when its first reading is at hand, so a step without an access has
  // at least one reading; DescribeSteps relies on that for front() and back().
  if (steps.empty() || steps.back().access) steps.push_back({});
  steps.back().readings.push_back(reading & kTimerMask);
}

bool IsTpmRead(const Access& a) {
  return !a.port && !a.write && a.address == kTpmAccessAddress && a.width == 8;
}

// The mask keeps the difference right across one wrap: from 0xFFFF00 to 0x000CFC gives 0xDFC,
// 3,580 ticks. A full turn of the counter would not show.
uint32_t Elapsed(uint32_t first, uint32_t reading) { return (reading - first) & kTimerMask; }

}  // namespace

uint16_t TimerPort(const emu::Scenario& s) {
  for (const emu::PciSetting& p : s.pci) {
    if (p.bus == 0 && p.device == kLpcDevice && p.function == 0 && p.reg == kPmBaseRegister) {
      return static_cast<uint16_t>((p.value & kPmBaseMask) + kTimerOffset);
    }
  }
  // Without a base setting in the scenario the base counts as 0, which leaves the offset alone.
  return kTimerOffset;
}

std::vector<CheckStep> LoggedSteps(const std::vector<Access>& logged, uint16_t timerPort,
                                   const std::vector<TpmRead>& tpmReads) {
  std::vector<CheckStep> steps;
  size_t tpm = 0;
  for (Access a : logged) {
    // A timer read logged without a value can't join a wait; it stays an access and so splits the
    // readings around it.
    if (a.port && !a.write && a.address == timerPort && a.width == 32 && a.value) {
      AddReading(steps, static_cast<uint32_t>(*a.value));
      continue;
    }
    // Each TPM_ACCESS read uses up one entry, in order; after the last entry the logged values
    // stand. Two entries seen as 0x00 and three reads logged as 0xA1 give 0x00, 0x00, 0xA1.
    if (IsTpmRead(a) && tpm < tpmReads.size()) a.value = tpmReads[tpm++].seen;
    steps.push_back({a, {}});
  }
  return steps;
}

std::vector<CheckStep> PredictedSteps(const Board& board, const emu::Report& report) {
  std::vector<CheckStep> steps;
  for (const emu::Event& e : report.trace) {
    if (e.kind == emu::EventKind::CpuIoIoRead32) {
      AddReading(steps, static_cast<uint32_t>(e.value));
    } else if (e.kind == emu::EventKind::CpuIoMemRead8) {
      steps.push_back({Access{false, false, e.address, 8, e.value}, {}});
    } else if (const auto a = PredictedAccess(board, e)) {
      steps.push_back({*a, {}});
    }
  }
  return steps;
}

std::vector<uint8_t> TpmValues(const std::vector<CheckStep>& steps) {
  std::vector<uint8_t> values;
  for (const CheckStep& s : steps) {
    if (s.access && IsTpmRead(*s.access) && s.access->value) {
      values.push_back(static_cast<uint8_t>(*s.access->value));
    }
  }
  return values;
}

bool SameSteps(const std::vector<CheckStep>& logged, const std::vector<CheckStep>& predicted) {
  return logged.size() == predicted.size() &&
         std::equal(logged.begin(), logged.end(), predicted.begin(),
                    [](const CheckStep& l, const CheckStep& p) {
                      if (!l.access || !p.access) return !l.access && !p.access;
                      // The logged access must come first: SameAccesses forgives a missing value
                      // on that side only.
                      return SameAccesses({*l.access}, {*p.access});
                    });
}

std::string DescribeSteps(const std::vector<CheckStep>& steps) {
  std::string text;
  for (const CheckStep& s : steps) {
    text += s.access
                ? "  " + Describe(*s.access) + "\n"
                : "  wait, " + std::to_string(s.readings.size()) + " timer readings from " +
                      image::Hex(s.readings.front(), 6) + " to " +
                      image::Hex(s.readings.back(), 6) + " (" +
                      std::to_string(Elapsed(s.readings.front(), s.readings.back())) + " ticks)\n";
  }
  return text;
}

std::vector<std::vector<uint32_t>> Waits(const std::vector<CheckStep>& steps) {
  std::vector<std::vector<uint32_t>> waits;
  for (const CheckStep& s : steps) {
    if (!s.access) waits.push_back(s.readings);
  }
  return waits;
}

std::string WaitFault(const std::vector<uint32_t>& readings, uint32_t microseconds) {
  const uint32_t due = static_cast<uint32_t>(std::ceil(microseconds * kTimerTicksPerMicrosecond));
  if (readings.empty()) return "no readings";
  // The first reading that has got there; the wait may take one more.
  size_t arrived = 0;
  while (arrived < readings.size() && Elapsed(readings.front(), readings[arrived]) < due) {
    ++arrived;
  }
  const uint32_t last = Elapsed(readings.front(), readings.back());
  if (arrived == readings.size()) {
    return "ended " + std::to_string(last) + " ticks after its first reading, before " +
           std::to_string(due);
  }
  // `arrived` is an index, so one more reading makes arrived + 2 in all. For 1,000 µs, {100, 2000,
  // 3680, 3686} has arrived = 2 and four readings, which passes; a fifth is a fault.
  if (readings.size() > arrived + 2) {
    return "went on " + std::to_string(readings.size() - arrived - 1) +
           " readings after the first one " + std::to_string(due) + " ticks on (ended at " +
           std::to_string(last) + ")";
  }
  return "";
}

bool CrossesWrap(const std::vector<uint32_t>& readings) {
  for (size_t i = 1; i < readings.size(); ++i) {
    // Equal neighbours are no wrap, only a fall is.
    if (readings[i] < readings[i - 1]) return true;
  }
  return false;
}

}  // namespace qemutest
