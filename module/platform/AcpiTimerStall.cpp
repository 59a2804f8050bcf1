#include "AcpiTimerStall.h"

#include "PciConfigWindow.h"

namespace {
constexpr UINT8 PM_DECODE_ENABLE = 0x80;
constexpr UINT32 PM_BASE_KEEP_MASK = 0xFFFF047Fu;  // all but base bits 15:7, bit 10 kept
constexpr UINT32 PM_BASE_DEFAULT = 0x400;
constexpr UINT32 PM_BASE_MASK = 0xFF80;
constexpr UINT16 PM_TIMER_OFFSET = 8;

constexpr UINT32 TICKS_PER_100_US = 358;
constexpr UINT32 COUNTER_BITS = 24;
constexpr UINT32 COUNTER_MASK = (1u << COUNTER_BITS) - 1;
// A live counter never repeats a reading this often; a stopped one would hold the wait.
constexpr UINT32 STOPPED_COUNTER_READINGS = 1000;

// Programs base 0x400 and enables the decode unless the decode is already on.
void EnableTimerDecode() {
  if ((PciConfigRead8(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, PM_DECODE_REGISTER) & PM_DECODE_ENABLE) !=
      0) {
    return;
  }
  UINT32 Base = PciConfigRead32(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, PM_BASE_REGISTER);
  PciConfigWrite32(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, PM_BASE_REGISTER,
                   (Base & PM_BASE_KEEP_MASK) | PM_BASE_DEFAULT);
  UINT8 Decode = PciConfigRead8(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, PM_DECODE_REGISTER);
  PciConfigWrite8(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, PM_DECODE_REGISTER,
                  (UINT8)(Decode | PM_DECODE_ENABLE));
}

// One counter reading through the CPU I/O PPI, fetched afresh from the services table.
UINT32 ReadTimer(CONST_EFI_PEI_SERVICES PeiServices, UINT16 Port) {
  const EFI_PEI_CPU_IO_PPI* CpuIo = (*PeiServices)->CpuIo;
  return CpuIo->IoRead32(PeiServices, CpuIo, Port);
}
}  // namespace

EFI_STATUS AcpiTimerStall(CONST_EFI_PEI_SERVICES PeiServices, UINT32 Microseconds) {
  if (Microseconds == 0) {
    return EFI_SUCCESS;
  }
  EnableTimerDecode();
  UINT16 Port = (UINT16)((PciConfigRead32(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, PM_BASE_REGISTER) &
                          PM_BASE_MASK) +
                         PM_TIMER_OFFSET);

  UINT32 First = ReadTimer(PeiServices, Port);
  UINT32 Ticks = (Microseconds * TICKS_PER_100_US) / 100;
  UINT32 Total = Ticks + First + 1;
  UINT32 Wraps = Total >> COUNTER_BITS;
  UINT32 Target = Total & COUNTER_MASK;
  UINT32 Previous = First;
  UINT32 Current = First;

  // An equal reading counts as a wrap here: the counter has come round to where it was.
  while (Wraps != 0) {
    Current = ReadTimer(PeiServices, Port);
    if (Current <= Previous) {
      Wraps--;
    }
    Previous = Current;
  }

  // Ends at Target, at a reading below the one before it (the counter wrapped past
  // Target between two readings), or when the counter has stopped.
  UINT32 Repeats = 1;
  while (Target > Current) {
    if (Previous > Current) {
      break;
    }
    Previous = Current;
    Current = ReadTimer(PeiServices, Port);
    if (Current != Previous) {
      Repeats = 1;
    } else if (++Repeats == STOPPED_COUNTER_READINGS) {
      break;
    }
  }
  return EFI_SUCCESS;
}
