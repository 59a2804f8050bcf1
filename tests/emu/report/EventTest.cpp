// Each kind of event in both its forms: the readable line and the JSON object's keys and
// values, as the report's description of the trace has them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "emu/report/Event.h"

namespace {

using nlohmann::json;

// Builds sample events and checks each in its two forms, the text line from DescribeEvent and the
// object from EventToJson. Make fills the numeric fields, whose meaning depends on the kind:
// address holds a port, a memory address, a CPUID leaf, an MSR index or a PPI instance, and value
// may be a size. Details such as a name, a GUID or a status are set afterwards on the events that
// need them, and the rest keep their defaults. The loop also collects the kinds' names, so that a
// kind without a case is noticed.
emu::Event Make(emu::EventKind kind, uint64_t address, uint64_t value, uint8_t width = 0) {
  emu::Event e;
  e.kind = kind;
  e.address = address;
  e.value = value;
  e.width = width;
  return e;
}

TEST(Event, EachKindReadsAndListsItsFields) {
  const emu::Guid guid = *emu::ParseGuid("A04A27F4-DF00-4D42-B552-39511302113D");
  emu::Event locate = Make(emu::EventKind::LocatePpi, 1, 0);
  locate.guid = guid;
  locate.status = 0x8000000E;
  locate.pointerArgument = 0xFEF0FF00;  // the pointer arguments are in the JSON form only
  // Here value is the DataSize, 900. The status is left at its default, which both forms show as
  // success.
  emu::Event variable = Make(emu::EventKind::GetVariable, 0, 900);
  variable.name = "Setup";
  variable.guid = guid;
  variable.hasBuffer = true;
  variable.pointerArgument = 0xFEF0FF04;
  emu::Event timer = Make(emu::EventKind::CpuIoIoRead32, 0x408, 0x123);
  timer.pointerArgument = 0xFEDF0080;
  emu::Event tpm = Make(emu::EventKind::CpuIoMemRead8, 0xFED40000, 0x80);
  tpm.pointerArgument = 0xFEDF0080;
  // No GUID is set, which stands for one that could not be read: the line says so and the JSON
  // holds null.
  emu::Event unreadable = Make(emu::EventKind::InstallPpi, 0, 0);
  emu::Event pool = Make(emu::EventKind::AllocatePool, 0, 24);
  pool.status = 0x80000009;

  struct Case {
    emu::Event event;
    std::string line;
    json fields;  // every key but event, pc and where
  };
  // Statuses are hex with a name in the line but plain numbers in JSON, so 0x8000000E becomes
  // 2147483662. The digits of a value follow its width: 0x5A for 8 bits, 0x00000004 for 32, and
  // sixteen digits for an MSR.
  const Case cases[] = {
      {locate,
       "A04A27F4-DF00-4D42-B552-39511302113D instance 1 -> 0x8000000E EFI_NOT_FOUND",
       {{"guid", "A04A27F4-DF00-4D42-B552-39511302113D"},
        {"instance", 1},
        {"descriptor", 0xFEF0FF00},
        {"status", 2147483662}}},
      {variable,
       "\"Setup\" A04A27F4-DF00-4D42-B552-39511302113D size 900 with buffer -> 0x00000000 "
       "EFI_SUCCESS",
       {{"name", "Setup"},
        {"guid", "A04A27F4-DF00-4D42-B552-39511302113D"},
        {"attributes", 0xFEF0FF04},
        {"size", 900},
        {"data", true},
        {"status", 0}}},
      {Make(emu::EventKind::GetHobList, 0, 0), "-> 0x00000000 EFI_SUCCESS", {{"status", 0}}},
      {pool, "size 24 -> 0x80000009 EFI_OUT_OF_RESOURCES", {{"size", 24}, {"status", 2147483657}}},
      {unreadable,
       "(unreadable GUID) -> 0x00000000 EFI_SUCCESS",
       {{"guid", nullptr}, {"status", 0}}},
      {Make(emu::EventKind::IoRead, 0x73, 0x5A, 8),
       "port 0x0073 8-bit 0x5A",
       {{"port", 0x73}, {"width", 8}, {"value", 0x5A}}},
      {Make(emu::EventKind::IoWrite, 0x72, 0x45, 8),
       "port 0x0072 8-bit 0x45",
       {{"port", 0x72}, {"width", 8}, {"value", 0x45}}},
      {Make(emu::EventKind::MmioRead, 0xE00F80E4, 4, 32),
       "0xE00F80E4 32-bit 0x00000004",
       {{"address", 0xE00F80E4}, {"width", 32}, {"value", 4}}},
      {Make(emu::EventKind::MmioWrite, 0xFF7081C0, 2, 8),
       "0xFF7081C0 8-bit 0x02",
       {{"address", 0xFF7081C0}, {"width", 8}, {"value", 2}}},
      {Make(emu::EventKind::Cpuid, 1, 0), "leaf 0x00000001", {{"leaf", 1}}},
      {Make(emu::EventKind::Wrmsr, 0x2E6, 0x5566778811223344),
       "MSR 0x000002E6 <- 0x5566778811223344",
       {{"index", 0x2E6}, {"value", 0x5566778811223344}}},
      {timer,
       "port 0x0408 -> 0x00000123",
       {{"this", 0xFEDF0080}, {"port", 0x408}, {"value", 0x123}}},
      {tpm, "0xFED40000 -> 0x80", {{"this", 0xFEDF0080}, {"address", 0xFED40000}, {"value", 0x80}}},
  };
  std::set<std::string> names;
  for (const Case& c : cases) {
    const std::string name = emu::EventName(c.event.kind);
    names.insert(name);
    EXPECT_EQ(emu::DescribeEvent(c.event), c.line) << name;
    // The three keys common to all kinds are added here, with the values of an event whose
    // position was not set. Whole objects are compared, so a surplus key fails as much as a
    // missing one.
    json expected = c.fields;
    expected["event"] = name;
    expected["pc"] = 0;
    expected["where"] = nullptr;
    EXPECT_EQ(emu::EventToJson(c.event), expected) << name;
  }
  // The set drops duplicates, so the sizes agree only if the cases cover each kind and no two
  // kinds share a name. A new kind needs a row above.
  EXPECT_EQ(names.size(), emu::kEventKindCount);
}

}  // namespace
