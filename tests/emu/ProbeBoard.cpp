// The probe guest booted on one shared board, and what its boots report.
#include "ProbeBoard.h"

#include "emu/scenario/Read.h"

namespace emu_test {

const std::string kProbeGuid = emu::GuidText(emu::Guid FOUNDATION_PROBE_GUID);

const image::TeImage& Probe() {
  // Read and parsed on the first call only; later calls return the same object.
  static const image::TeImage te = image::TeImage::Parse(image::ReadFile(EMU_PROBE_TE));
  return te;
}

emu::Board& SharedBoard() {
  static emu::Board board;
  return board;
}

emu::Report Boot(ProbeAction action, nlohmann::json scenario) {
  // Replaces any file_handle the caller set; scenario is a copy, so the caller's object stays
  // unchanged.
  scenario["file_handle"] = action;
  return SharedBoard().Boot(Probe(), emu::ParseScenario(scenario));
}

// A write at kProbeResultBase + 0x0C lands in slot 3, and a later write to the same slot replaces
// the earlier value.
std::map<uint32_t, uint64_t> Results(const emu::Report& r) {
  std::map<uint32_t, uint64_t> results;
  for (const emu::Event& e : r.trace)
    if (e.kind == emu::EventKind::MmioWrite && e.address >= kProbeResultBase &&
        e.address < kProbeResultBase + 0x40)
      results[static_cast<uint32_t>(e.address - kProbeResultBase) / 4] = e.value;
  return results;
}

// The pointers refer into r.trace, so the report must outlive the returned vector.
std::vector<const emu::Event*> Events(const emu::Report& r, emu::EventKind kind) {
  std::vector<const emu::Event*> events;
  for (const emu::Event& e : r.trace)
    if (e.kind == kind) events.push_back(&e);
  return events;
}

}  // namespace emu_test
