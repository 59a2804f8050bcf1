// The device accesses the engine traps, handed to the platform.
#include "MachineImpl.h"

namespace emu {

uint32_t Machine::Impl::OnPortIn(uc_engine*, uint32_t port, int size, void* user) {
  auto* self = static_cast<Impl*>(user);
  return Guarded(self->session_, [&] { return self->platform_.PortIn(port, size); });
}

void Machine::Impl::OnPortOut(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  Guarded(self->session_, [&] { self->platform_.PortOut(port, size, value); });
}

int Machine::Impl::OnCpuid(uc_engine*, void* user) {
  auto* self = static_cast<Impl*>(user);
  Guarded(self->session_, [&] { self->platform_.Cpuid(); });
  return 1;
}

uint64_t Machine::Impl::OnConfigRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  return Guarded(self->session_, [&] { return self->platform_.ConfigRead(offset, size); });
}

void Machine::Impl::OnConfigWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                  void* user) {
  auto* self = static_cast<Impl*>(user);
  Guarded(self->session_, [&] { self->platform_.ConfigWrite(offset, size, value); });
}

uint64_t Machine::Impl::OnBoardRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  return Guarded(self->session_, [&] { return self->platform_.BoardRead(offset, size); });
}

void Machine::Impl::OnBoardWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                 void* user) {
  auto* self = static_cast<Impl*>(user);
  Guarded(self->session_, [&] { self->platform_.BoardWrite(offset, size, value); });
}

}  // namespace emu
