// The memory hooks: the stack and the pool served from host memory, the pool's blocks and
// every forbidden access checked, the observer shown what reads like RAM.
#include <algorithm>

#include "MachineImpl.h"

namespace emu {

// Serves the guest's stack and pool from the session's host buffers and turns forbidden accesses
// into violations. Each callback recovers the Impl from `user` and works on its Session. Writes
// also move two marks there, the lowest stack address written and the end of the highest pool
// write. A pool write outside the blocks is only marked and the run goes on, while an invalid
// access stops it.
uint64_t Machine::Impl::OnStackLoad(uc_engine*, uint64_t offset, unsigned size, void* user) {
  return static_cast<Impl*>(user)->session_.stackRam.Load(offset, size);
}

void Machine::Impl::OnStackStore(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                 void* user) {
  Session& session = static_cast<Impl*>(user)->session_;
  // The offset counts from the stack's base: 0xFFE4 gives 0xFEF0FFE4, which is kEntryEsp.
  uint32_t address = kStackBase + static_cast<uint32_t>(offset);
  // Session::Reset starts this mark at kEntryEsp, so writes at or above the entry frame leave it
  // alone.
  if (address < session.lowestStackWrite) session.lowestStackWrite = address;
  session.stackRam.Store(offset, size, value);
}

uint64_t Machine::Impl::OnPoolLoad(uc_engine*, uint64_t offset, unsigned size, void* user) {
  return static_cast<Impl*>(user)->session_.poolRam.Load(offset, size);
}

void Machine::Impl::OnPoolStore(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                void* user) {
  static_cast<Impl*>(user)->session_.poolRam.Store(offset, size, value);
}

bool Machine::Impl::OnPoolWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t,
                                void* user) {
  Session& session = static_cast<Impl*>(user)->session_;
  // A store may run past the pool's end; what the next boot gives fresh contents ends there.
  const uint32_t end =
      static_cast<uint32_t>(std::min<uint64_t>(address + size, kPoolBase + kPoolSize));
  session.poolWriteEnd = std::max(session.poolWriteEnd, end);
  if (!session.pool.Inside(static_cast<uint32_t>(address), static_cast<uint32_t>(size)))
    Guarded(session, [&] { session.Mark("write outside pool blocks at " + Hex(address, 8)); });
  return true;
}

bool Machine::Impl::OnInvalidAccess(uc_engine*, uc_mem_type type, uint64_t address, int size,
                                    int64_t, void* user) {
  auto* self = static_cast<Impl*>(user);
  Guarded(self->session_, [&] { self->StopOnInvalidAccess(type, address, size); });
  return false;
}

void Machine::Impl::StopOnInvalidAccess(uc_mem_type type, uint64_t address, int size) {
  std::string where = Hex(address, 8);
  std::string bytes = " (" + std::to_string(size) + " bytes)";
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
      session_.Stop("read of unmapped memory at " + where + bytes);
      break;
    case UC_MEM_WRITE_UNMAPPED:
      session_.Stop("write to unmapped memory at " + where + bytes);
      break;
    case UC_MEM_WRITE_PROT:
      if (address >= image_.MapBegin() && address < image_.MapEnd())
        session_.Stop("write to image at " + where);
      else if (address >= kFoundationBase && address < kFoundationLimit)
        session_.Stop("write to foundation memory at " + where);
      else
        session_.Stop("write to the trap page at " + where);
      break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      session_.Stop("execution outside the image at " + where);
      break;
    default:
      session_.Stop("read of protected memory at " + where + bytes);
      break;
  }
}

void Machine::Impl::OnObservedAccess(uc_engine*, uc_mem_type type, uint64_t address, int size,
                                     int64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  if (!self->session_.Readable(static_cast<uint32_t>(address), static_cast<uint32_t>(size))) return;
  auto access = type == UC_MEM_WRITE ? BoardObserver::Access::Write : BoardObserver::Access::Read;
  Guarded(self->session_, [&] {
    self->observer_->OnMemory(access, self->session_.pc, static_cast<uint32_t>(address),
                              static_cast<uint32_t>(size), static_cast<uint64_t>(value));
  });
}

}  // namespace emu
