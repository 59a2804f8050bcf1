// GPIO input levels, 32 GPIOs per 32-bit level register at the fixed I/O base 0x500.
#pragma once

#include "../platform/BaseTypes.h"

// Returns the level (0 or 1) of GPIO Gpio, 0 to 95, with one 32-bit port read.
UINT32 GpioGetLevel(UINT8 Gpio);
