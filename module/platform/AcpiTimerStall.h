// Busy-wait on the ACPI power-management timer, a 24-bit counter at 3.58 MHz.
#pragma once

#include "PeiServices.h"

// Waits Microseconds (at most 11997115: Microseconds * 358 must fit 32 bits) by counting
// timer ticks, first enabling the timer's I/O decode when it is off. Always EFI_SUCCESS.
EFI_STATUS AcpiTimerStall(CONST_EFI_PEI_SERVICES PeiServices, UINT32 Microseconds);
