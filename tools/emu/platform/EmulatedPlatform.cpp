// The board's accesses handed to the devices and the foundation; at a boot's end the stack
// handed on as the next PEIM would find it, then the installed policy read back through the
// descriptor the module installed.
#include "emu/platform/EmulatedPlatform.h"

#include <algorithm>

#include "Devices.h"
#include "Foundation.h"
#include "FoundationTables.h"
#include "emu/report/PolicyDecode.h"

namespace emu {
namespace {

// The ACPI power-management timer's rate.
constexpr uint64_t kTimerHz = 3'579'545;

// The stack the PEIM's frames used, as the next PEIM's frames would leave it: what the PEIM
// left there does not outlive its return.
void ReuseStack(Session& session) {
  session.stackRam.Clear(std::min(session.lowestStackWrite, kEntryEsp), kEntryEsp);
}

}  // namespace

// The foundation keeps a reference to the devices, so `devices` must stay declared before it:
// members are constructed in declaration order and destroyed in reverse.
struct EmulatedPlatform::Parts {
  explicit Parts(Session& session) : devices(session), foundation(session, devices) {}
  Devices devices;
  Foundation foundation;
};

EmulatedPlatform::EmulatedPlatform(Session& session)
    : session_(session), parts_(std::make_unique<Parts>(session)) {}
// Defined here because the unique_ptr can delete Parts only where the type is complete.
EmulatedPlatform::~EmulatedPlatform() = default;

// Needs no Parts, as the tables are the same for each scenario.
void EmulatedPlatform::WriteTables(uc_engine* uc) { Foundation::WriteTables(uc); }

void EmulatedPlatform::Reset(const Scenario& s) {
  parts_->devices.Reset(s);
  parts_->foundation.Reset(s);
}

uint32_t EmulatedPlatform::ServicesPointer() const { return kServicesCell; }
bool EmulatedPlatform::Call(uint32_t address) { return parts_->foundation.Call(address); }

uint64_t EmulatedPlatform::ConfigRead(uint64_t offset, unsigned size) {
  return parts_->devices.ConfigRead(offset, size);
}
void EmulatedPlatform::ConfigWrite(uint64_t offset, unsigned size, uint64_t value) {
  parts_->devices.ConfigWrite(offset, size, value);
}
uint64_t EmulatedPlatform::BoardRead(uint64_t offset, unsigned size) {
  return parts_->devices.BoardRead(offset, size);
}
void EmulatedPlatform::BoardWrite(uint64_t offset, unsigned size, uint64_t value) {
  parts_->devices.BoardWrite(offset, size, value);
}
uint32_t EmulatedPlatform::PortIn(uint32_t port, int size) {
  return parts_->devices.PortIn(port, size);
}
void EmulatedPlatform::PortOut(uint32_t port, int size, uint32_t value) {
  parts_->devices.PortOut(port, size, value);
}
void EmulatedPlatform::Cpuid() { parts_->devices.Cpuid(); }
std::optional<uint8_t> EmulatedPlatform::Peek(uint32_t address) const {
  return parts_->devices.Peek(address);
}

void EmulatedPlatform::Collect(Report& r) {
  const Foundation& foundation = parts_->foundation;
  foundation.CheckInstalledOffTheStack();
  ReuseStack(session_);
  r.installed = foundation.Installed();
  if (std::optional<uint32_t> descriptor = foundation.InstalledDescriptor()) {
    GuestView guest{
        [this](uint32_t address, uint32_t length) -> std::optional<std::vector<uint8_t>> {
          std::vector<uint8_t> bytes(length);
          if (!session_.Read(address, bytes.data(), length)) return std::nullopt;
          return bytes;
        },
        [this](uint32_t address) { return session_.pool.BlockAt(address); }};
    ReadPolicyRecords(*descriptor, guest, r);
  }
  r.servicesPointer = kServicesCell;
  r.metrics.virtualUs = parts_->devices.TicksAdvanced() * 1'000'000 / kTimerHz;
}

}  // namespace emu
