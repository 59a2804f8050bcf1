// The emulated board's memory map: where the image's neighbours lie (the trap page, the
// foundation's read-only area, the pool, the stack) and the device windows.
#pragma once

#include <cstdint>

namespace emu {

constexpr uint32_t kPageSize = 0x1000;

// Code: each foundation function pointer leads to its own one-byte `ret` stub here; a code
// hook on the page performs the service before the `ret` returns to the caller.
constexpr uint32_t kTrapBase = 0xFEDE0000;
constexpr uint32_t kTrapSize = 0x1000;
constexpr uint8_t kRetOpcode = 0xC3;
// The entry point returns to the page's first stub; reaching it ends the run.
constexpr uint32_t kReturnStub = kTrapBase;

// Read-only foundation data: the platform's tables from kFoundationBase, then the HOB list.
constexpr uint32_t kFoundationBase = 0xFEDF0000;
constexpr uint32_t kHobList = kFoundationBase + 0x100;
constexpr uint32_t kFoundationLimit = 0xFEE00000;

constexpr uint32_t kPoolBase = 0xFEE00000;
constexpr uint32_t kPoolSize = 128 * 1024;

constexpr uint32_t kStackBase = 0xFEF00000;
constexpr uint32_t kStackTop = 0xFEF10000;
// At entry [esp] is the return address, FileHandle at [esp+4] and PeiServices at [esp+8].
constexpr uint32_t kEntryEsp = kStackTop - 16 - 12;

// The segment selectors the module runs under, flat protected mode as EDK2's IA-32 PEI sets
// it up: one code and one data segment over the whole 4 GiB, CS the code selector and
// SS, DS, ES, FS and GS the data selector. The board keeps no descriptor tables; the
// registers read as these.
constexpr uint16_t kFlatCodeSelector = 0x10;
constexpr uint16_t kFlatDataSelector = 0x08;

// Contents of fresh pool and stack memory: not zero, as a real foundation's is not.
constexpr uint8_t kUninitialisedByte = 0xAF;

// The PCI configuration window: one 4 KiB space per bus/device/function.
constexpr uint32_t kConfigBase = 0xE0000000;
constexpr uint32_t kConfigSize = 0x10000000;

// The board page and its two windows (offsets into the page).
constexpr uint32_t kBoardPage = 0xFF708000;
constexpr uint32_t kBoardPageSize = 0x1000;
constexpr uint32_t kBoardWriteWindow = 0x100;
constexpr uint32_t kBoardReadWindow = 0x200;
constexpr uint32_t kBoardWindowSize = 0x100;

}  // namespace emu
