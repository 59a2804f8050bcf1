// What the tests that boot the probe guest (guests/Probe.cpp) share: the probe, one board
// reused by every test, its boots, and the board's facts as the tests state them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ProbeProtocol.h"
#include "emu/boot/Board.h"
#include "emu/report/Report.h"
#include "image/Te.h"

namespace emu_test {

// The board's memory map: the return stub, the services cell, the pool (its first block at
// its start), the stack and the entry stack pointer (return address, FileHandle and
// PeiServices above it); and where the probe's TE header is linked to run.
constexpr uint32_t kReturnStub = 0xFEDE0000;
constexpr uint32_t kServicesCell = 0xFEDF0000;
constexpr uint32_t kFirstPoolBlock = 0xFEE00000;
constexpr uint32_t kPoolEnd = 0xFEE20000;
constexpr uint32_t kStackBase = 0xFEF00000;
constexpr uint32_t kStackTop = 0xFEF10000;
constexpr uint32_t kEntryEsp = 0xFEF0FFE4;
constexpr uint32_t kProbeImage = 0xFFFC0000;

constexpr uint32_t kNotFound = 0x8000000E;
constexpr uint32_t kBufferTooSmall = 0x80000005;
constexpr const char* kPolicyGuid = "150CE416-EE63-46B6-8BA3-7322BBE04637";
extern const std::string kProbeGuid;

const image::TeImage& Probe();
// One board for every test, as peirun's users reuse it: each boot must start afresh.
emu::Board& SharedBoard();
emu::Report Boot(ProbeAction action, nlohmann::json scenario = nlohmann::json::object());
// The values the probe reported through its result registers, by slot.
std::map<uint32_t, uint64_t> Results(const emu::Report& r);
std::vector<const emu::Event*> Events(const emu::Report& r, emu::EventKind kind);

}  // namespace emu_test
