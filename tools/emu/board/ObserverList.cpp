// Several observers shown a boot as one, each callback in the order they were given.
#include <algorithm>

#include "emu/board/Observer.h"

namespace emu {

// Passes each callback on to several observers in the order given. Nulls are dropped here, which
// lets the other methods call through every pointer unchecked. The list does not own the
// observers, so they must outlive its use.
ObserverList::ObserverList(const std::vector<BoardObserver*>& observers) {
  for (BoardObserver* o : observers)
    if (o) observers_.push_back(o);
}

void ObserverList::OnImage(const image::TeImage& te, uint32_t loadAddress) {
  for (BoardObserver* o : observers_) o->OnImage(te, loadAddress);
}
void ObserverList::OnBootStart(Guest& guest) {
  for (BoardObserver* o : observers_) o->OnBootStart(guest);
}
void ObserverList::OnInstruction(uint32_t pc, Guest& guest) {
  for (BoardObserver* o : observers_)
    if (o->WantsInstructions()) o->OnInstruction(pc, guest);
}
void ObserverList::OnEvent(size_t index, const Event& e, uint32_t pc) {
  for (BoardObserver* o : observers_) o->OnEvent(index, e, pc);
}
void ObserverList::OnMemory(Access access, uint32_t pc, uint32_t address, uint32_t size,
                            uint64_t value) {
  for (BoardObserver* o : observers_)
    if (o->WantsMemory()) o->OnMemory(access, pc, address, size, value);
}
void ObserverList::OnViolation(const std::string& message, bool endsRun, Fault fault) {
  for (BoardObserver* o : observers_) o->OnViolation(message, endsRun, fault);
}
void ObserverList::OnBootEnd(const Report& report) {
  for (BoardObserver* o : observers_) o->OnBootEnd(report);
}
bool ObserverList::WantsInstructions() const {
  return std::any_of(observers_.begin(), observers_.end(),
                     [](BoardObserver* o) { return o->WantsInstructions(); });
}
bool ObserverList::WantsMemory() const {
  return std::any_of(observers_.begin(), observers_.end(),
                     [](BoardObserver* o) { return o->WantsMemory(); });
}

}  // namespace emu
