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
  // The mark is one past the last byte: 4 bytes at 0xFEE00010 move it to 0xFEE00014. It is raised
  // before the block check, so that stray writes count as well.
  session.poolWriteEnd = std::max(session.poolWriteEnd, static_cast<uint32_t>(address + size));
  // The whole write must fit in one block; one that runs from a block into its neighbour is marked
  // too.
  if (!session.pool.Inside(static_cast<uint32_t>(address), static_cast<uint32_t>(size)))
    session.Mark("write outside pool blocks at " + Hex(address, 8));
  return true;
}

bool Machine::Impl::OnInvalidAccess(uc_engine*, uc_mem_type type, uint64_t address, int size,
                                    int64_t, void* user) {
  auto* self = static_cast<Impl*>(user);
  std::string where = Hex(address, 8);
  std::string bytes = " (" + std::to_string(size) + " bytes)";
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
      self->session_.Stop("read of unmapped memory at " + where + bytes);
      break;
    case UC_MEM_WRITE_UNMAPPED:
      self->session_.Stop("write to unmapped memory at " + where + bytes);
      break;
    // The read-only ranges are told apart by address, and what is neither image nor foundation is
    // reported as the trap page. The image's range is its mapped pages, so a write to the padding
    // around the image counts as a write to it.
    case UC_MEM_WRITE_PROT:
      if (address >= self->image_.MapBegin() && address < self->image_.MapEnd())
        self->session_.Stop("write to image at " + where);
      else if (address >= kFoundationBase && address < kFoundationLimit)
        self->session_.Stop("write to foundation memory at " + where);
      else
        self->session_.Stop("write to the trap page at " + where);
      break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      self->session_.Stop("execution outside the image at " + where);
      break;
    default:
      self->session_.Stop("read of protected memory at " + where + bytes);
      break;
  }
  // False tells Unicorn that the access was not repaired, so emulation does not resume.
  return false;
}

void Machine::Impl::OnObservedAccess(uc_engine*, uc_mem_type type, uint64_t address, int size,
                                     int64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  // Accesses to device windows end here, as does one that is not wholly inside a single readable
  // region.
  if (!self->session_.Readable(static_cast<uint32_t>(address), static_cast<uint32_t>(size))) return;
  auto access = type == UC_MEM_WRITE ? BoardObserver::Access::Write : BoardObserver::Access::Read;
  self->observer_->OnMemory(access, self->session_.pc, static_cast<uint32_t>(address),
                            static_cast<uint32_t>(size), static_cast<uint64_t>(value));
}

}  // namespace emu
