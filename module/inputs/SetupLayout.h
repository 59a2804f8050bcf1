// The "Setup" variable as the module reads it: its size and every byte the module takes from
// it, by decimal offset, in offset order. Pure declarations: the module's offset constants
// (SetupOptions.h) and the EDK2 package's Setup-layout header for the platform's setup code
// both come from this list, so the two cannot drift apart.
//   BYTE(Offset, Name)            one byte
//   BYTES(Offset, Name, Count)    Count bytes
#pragma once

#define SETUP_VARIABLE_SIZE 900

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
