// The "Setup" variable's layout: its size and the bytes the module consumes, and the
// memory-frequency selection's encodings. Pure declarations: the emulator's explain words
// the fields' rules from them.
#pragma once

#include "../platform/BaseTypes.h"

constexpr UINTN SETUP_DATA_SIZE = 900;

// The setup bytes the module consumes, by decimal offset.
constexpr UINTN SETUP_MEMORY_OPTION_277 = 277;
constexpr UINTN SETUP_BOARD_MODE = 402;
constexpr UINTN SETUP_MODE_OPTION_405 = 405;
constexpr UINTN SETUP_MODE_OPTION_407 = 407;
constexpr UINTN SETUP_MODE_OPTION_408 = 408;
constexpr UINTN SETUP_MEMORY_FREQUENCY = 491;
constexpr UINTN SETUP_MEMORY_OPTION_492 = 492;
constexpr UINTN SETUP_ARRAY_OPTION_510 = 510;
constexpr UINTN SETUP_ARRAY_OPTION_511 = 511;
constexpr UINTN SETUP_ARRAY_OPTION_512 = 512;
constexpr UINTN SETUP_ARRAY_OPTION_516 = 516;
constexpr UINTN SETUP_ARRAY_OPTIONS_518 = 518;  // four bytes, 518 to 521
constexpr UINTN SETUP_ARRAY_OPTION_831 = 831;

// The host bridge's memory-frequency capability register: bit 3 gives the top rate; otherwise
// bits 2:0 from 4 (the highest rate) to 7 (the lowest), and below 4 no rate.
constexpr UINT32 CAPABILITY_RATE_MASK = 0x7;
constexpr UINT32 CAPABILITY_RATE_LOWEST = 4;
constexpr UINT32 CAPABILITY_TOP_RATE = 0x8;

// Data rates in MT/s by setup choice (byte 491); choice 0 is filled in from the capability
// register, and a choice above CHOICE_TOP_RATE gives 0.
constexpr UINT8 CHOICE_TOP_RATE = 5;
constexpr UINT16 RateByChoice[CHOICE_TOP_RATE + 1] = {0, 1067, 1333, 1600, 1867, 2133};

// Index into RateByChoice for the capability register's bits 3:0.
constexpr UINT8 CapabilityChoice(UINT32 Capability) {
  if ((Capability & CAPABILITY_TOP_RATE) != 0) {
    return CHOICE_TOP_RATE;
  }
  UINT32 Rate = Capability & CAPABILITY_RATE_MASK;
  return Rate < CAPABILITY_RATE_LOWEST ? 0 : (UINT8)(CAPABILITY_RATE_LOWEST * 2 - Rate);
}
