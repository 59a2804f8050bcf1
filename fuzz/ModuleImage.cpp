// The module image, included whole by the assembler from the path the build gives.
#include "ModuleImage.h"

asm(".section .rodata\n"
    ".balign 16\n"
    "fuzzModuleImageStart:\n"
    ".incbin \"" MODULE_TE_PATH
    "\"\n"
    "fuzzModuleImageEnd:\n"
    ".previous\n");

extern "C" const uint8_t fuzzModuleImageStart[];
extern "C" const uint8_t fuzzModuleImageEnd[];

namespace fuzz {

std::vector<uint8_t> ModuleImage() { return {fuzzModuleImageStart, fuzzModuleImageEnd}; }

}  // namespace fuzz
