// The engine's life: opened for 32-bit x86, its entry context saved once and restored per boot.
#include "Engine.h"

#include "emu/board/Session.h"

namespace emu {

Engine::Engine() { Check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), "open"); }

Engine::~Engine() {
  if (context_) uc_context_free(context_);
  uc_close(uc_);
}

void Engine::SaveContext() {
  if (!context_) Check(uc_context_alloc(uc_, &context_), "allocate context");
  Check(uc_context_save(uc_, context_), "save context");
}

void Engine::RestoreContext() { Check(uc_context_restore(uc_, context_), "restore context"); }

}  // namespace emu
