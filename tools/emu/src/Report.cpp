#include <nlohmann/json.hpp>

#include "emu/Report.h"
#include "image/Hex.h"

namespace emu {
namespace {

using image::HexBytes;
using nlohmann::json;

json RecordJson(const std::optional<Record>& r) { return r ? json(HexBytes(r->bytes)) : json(nullptr); }

json GuidJson(const std::optional<Guid>& g) { return g ? json(GuidText(*g)) : json(nullptr); }

json EventJson(const Event& e) {
  json j = {{"event", EventName(e.kind)}};
  switch (e.kind) {
    case EventKind::LocatePpi:
      j["guid"] = GuidJson(e.guid);
      j["instance"] = e.address;
      break;
    case EventKind::GetVariable:
      j["name"] = e.name;
      j["guid"] = GuidJson(e.guid);
      j["size"] = e.value;
      j["data"] = e.hasBuffer;
      break;
    case EventKind::GetHobList:
      break;
    case EventKind::AllocatePool:
      j["size"] = e.value;
      break;
    case EventKind::InstallPpi:
      j["guid"] = GuidJson(e.guid);
      break;
    case EventKind::IoRead:
    case EventKind::IoWrite:
      j["port"] = e.address;
      j["width"] = e.width;
      j["value"] = e.value;
      break;
    case EventKind::MmioRead:
    case EventKind::MmioWrite:
      j["address"] = e.address;
      j["width"] = e.width;
      j["value"] = e.value;
      break;
    case EventKind::Cpuid:
      j["leaf"] = e.address;
      break;
    case EventKind::Wrmsr:
      j["index"] = e.address;
      j["value"] = e.value;
      break;
    case EventKind::CpuIoIoRead32:
      j["port"] = e.address;
      j["value"] = e.value;
      break;
    case EventKind::CpuIoMemRead8:
      j["address"] = e.address;
      j["value"] = e.value;
      break;
  }
  if (e.kind <= EventKind::InstallPpi) j["status"] = e.status;
  return j;
}

}  // namespace

const char* EventName(EventKind kind) {
  static constexpr const char* kNames[] = {"LocatePpi", "GetVariable", "GetHobList", "AllocatePool",
                                           "InstallPpi", "IoRead", "IoWrite", "MmioRead",
                                           "MmioWrite", "Cpuid", "Wrmsr", "CpuIoIoRead32",
                                           "CpuIoMemRead8"};
  return kNames[static_cast<int>(kind)];
}

json ReportToJson(const Report& r) {
  json trace = json::array();
  for (const Event& e : r.trace) trace.push_back(EventJson(e));
  json boardWrites = json::array();
  for (const BoardWrite& w : r.boardWindowWrites) boardWrites.push_back({{"offset", w.offset}, {"value", w.value}});
  const Records& rec = r.records;
  return {
      {"status", r.status ? json(*r.status) : json(nullptr)},
      {"installed", r.installed},
      {"header_address", r.headerAddress ? json(*r.headerAddress) : json(nullptr)},
      {"records",
       {{"header", RecordJson(rec.header)},
        {"platform", RecordJson(rec.platform)},
        {"mode", RecordJson(rec.mode)},
        {"memory", RecordJson(rec.memory)},
        {"array", RecordJson(rec.array)},
        {"descriptor", RecordJson(rec.descriptor)},
        {"s3_buffer", RecordJson(rec.s3Buffer)}}},
      {"descriptor_guid", GuidJson(r.descriptorGuid)},
      {"services_pointer", r.servicesPointer},
      {"mm7", r.mm7},
      {"load_address", r.loadAddress},
      {"relocation_delta", r.relocationDelta},
      {"file_handle", r.fileHandle},
      {"trace", std::move(trace)},
      {"board_window_writes", std::move(boardWrites)},
      {"metrics",
       {{"instructions", r.metrics.instructions},
        {"instructions_outside_poll", r.metrics.instructionsOutsidePoll},
        {"stack_peak", r.metrics.stackPeak},
        {"image_size", r.metrics.imageSize},
        {"timer_reads", r.metrics.timerReads},
        {"virtual_us", r.metrics.virtualUs}}},
      {"violations", r.violations},
  };
}

int ExitStatus(const Report& r) { return r.status && r.violations.empty() ? 0 : 1; }

}  // namespace emu
