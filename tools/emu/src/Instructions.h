// Classification of the image's instructions for the code hook: WRMSR is traced, other
// privileged instructions end the run. Each image offset is classified once per image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

enum class InstructionKind : uint8_t { Unclassified, Plain, Wrmsr, Privileged };

struct Instruction {
  InstructionKind kind;
  const char* name;  // for privileged instructions
};

// Classifies the instruction whose bytes start at code[0] (at most `length` bytes).
Instruction Classify(const uint8_t* code, size_t length);

class InstructionCache {
 public:
  void Reset(std::vector<uint8_t> image) {
    image_ = std::move(image);
    cache_.assign(image_.size(), Instruction{InstructionKind::Unclassified, nullptr});
  }
  // `offset` must lie inside the image.
  Instruction At(uint32_t offset) {
    Instruction& slot = cache_[offset];
    if (slot.kind == InstructionKind::Unclassified) slot = Classify(image_.data() + offset, image_.size() - offset);
    return slot;
  }

 private:
  std::vector<uint8_t> image_;
  std::vector<Instruction> cache_;
};

}  // namespace emu
