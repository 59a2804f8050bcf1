#include "Gpio.h"

#include "../platform/PortIo.h"

namespace {
constexpr UINT16 GPIO_IO_BASE = 0x500;
constexpr UINT32 GPIOS_PER_REGISTER = 32;
// Level registers of GPIOs 0-31, 32-63 and 64-95, as offsets from the base.
const UINT8 GpioLevelRegister[] = {0x0C, 0x38, 0x48};
}  // namespace

UINT32 GpioGetLevel(UINT8 Gpio) {
  UINT32 Levels = PortRead32(GPIO_IO_BASE + GpioLevelRegister[Gpio / GPIOS_PER_REGISTER]);
  return (Levels >> (Gpio % GPIOS_PER_REGISTER)) & 1;
}
