// The "Setup" variable's layout: its size and the bytes the module consumes, and the
// memory-frequency selection's encodings. Pure declarations: the emulator's explain words the
// fields' rules from them, and the EDK2 package's Setup-layout header, for the platform's setup
// code, is generated from the list of the bytes (SETUP_VARIABLE_FIELDS).
#pragma once

#include "../platform/BaseTypes.h"

constexpr UINTN SETUP_DATA_SIZE = 900;

// The setup bytes the module consumes, by decimal offset, in offset order; each is the
// constant SETUP_<Name> (SETUP_BOARD_MODE = 402).
//   BYTE(Offset, Name)            one byte
//   BYTES(Offset, Name, Count)    Count bytes
#define SETUP_VARIABLE_FIELDS(BYTE, BYTES) \
  BYTE(277, MEMORY_OPTION_277)             \
  BYTE(402, BOARD_MODE)                    \
  BYTE(405, MODE_OPTION_405)               \
  BYTE(407, MODE_OPTION_407)               \
  BYTE(408, MODE_OPTION_408)               \
  BYTE(491, MEMORY_FREQUENCY)              \
  BYTE(492, MEMORY_OPTION_492)             \
  BYTE(510, ARRAY_OPTION_510)              \
  BYTE(511, ARRAY_OPTION_511)              \
  BYTE(512, ARRAY_OPTION_512)              \
  BYTE(516, ARRAY_OPTION_516)              \
  BYTES(518, ARRAY_OPTIONS_518, 4)         \
  BYTE(831, ARRAY_OPTION_831)

#define SETUP_OFFSET_CONSTANT(Offset, Name, ...) constexpr UINTN SETUP_##Name = Offset;
SETUP_VARIABLE_FIELDS(SETUP_OFFSET_CONSTANT, SETUP_OFFSET_CONSTANT)
#undef SETUP_OFFSET_CONSTANT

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
