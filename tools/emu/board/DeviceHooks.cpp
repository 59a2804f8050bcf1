// The device accesses the engine traps, handed to the platform.
#include "MachineImpl.h"

namespace emu {

// Static callbacks with the signatures Unicorn expects. The user pointer registered with each hook
// or window is the Impl, so each one casts it back and passes the access to the platform, whose
// answer becomes the value the guest reads. For the config and board windows Unicorn passes an
// offset from the start of the mapped window, not a guest address.
uint32_t Machine::Impl::OnPortIn(uc_engine*, uint32_t port, int size, void* user) {
  return static_cast<Impl*>(user)->platform_.PortIn(port, size);
}

void Machine::Impl::OnPortOut(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
  static_cast<Impl*>(user)->platform_.PortOut(port, size, value);
}

// A nonzero return tells Unicorn to skip its own CPUID, which would otherwise overwrite the
// registers the platform has set.
int Machine::Impl::OnCpuid(uc_engine*, void* user) {
  static_cast<Impl*>(user)->platform_.Cpuid();
  return 1;
}

uint64_t Machine::Impl::OnConfigRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  return static_cast<Impl*>(user)->platform_.ConfigRead(offset, size);
}

void Machine::Impl::OnConfigWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                  void* user) {
  static_cast<Impl*>(user)->platform_.ConfigWrite(offset, size, value);
}

uint64_t Machine::Impl::OnBoardRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  return static_cast<Impl*>(user)->platform_.BoardRead(offset, size);
}

void Machine::Impl::OnBoardWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                 void* user) {
  static_cast<Impl*>(user)->platform_.BoardWrite(offset, size, value);
}

}  // namespace emu
