// The Unicorn engine and its saved entry context, released however construction ends.
#pragma once

#include <unicorn/unicorn.h>

namespace emu {

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  operator uc_engine*() const { return uc_; }

  void SaveContext();
  void RestoreContext();

 private:
  uc_engine* uc_ = nullptr;
  uc_context* context_ = nullptr;
};

}  // namespace emu
