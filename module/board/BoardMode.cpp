#include "BoardMode.h"

#include "../inputs/SetupOptions.h"
#include "../platform/VariableService.h"
#include "BoardWindow.h"
#include "Gpio.h"

namespace {
constexpr UINT8 STRAP_GPIO_BIT0 = 16;
constexpr UINT8 STRAP_GPIO_BIT1 = 64;
constexpr UINT8 MODE_OVERRIDE_VALUE = 4;
constexpr UINT8 BOARD_MODE_0 = 0;
constexpr UINT8 BOARD_MODE_1 = 1;
constexpr UINT8 BOARD_MODE_SETUP_FAILED = 4;
constexpr UINT16 MODE_BLOCK_WORD00 = 0x0600;

// Reads "Setup" into a buffer of its own and returns byte 402, or board mode 4 when the read
// fails or does not reach that byte. Kept out of line so that its 900-byte buffer is on the
// stack only when the selection gets this far.
__attribute__((noinline)) UINT8 BoardModeFromSetup(CONST_EFI_PEI_SERVICES PeiServices) {
  const EFI_PEI_READ_ONLY_VARIABLE_PPI* Variables = LocateVariableService(PeiServices);
  UINT8 Setup[SETUP_DATA_SIZE];
  if (ReadSetupVariable(PeiServices, Variables, Setup) <= SETUP_BOARD_MODE) {
    return BOARD_MODE_SETUP_FAILED;
  }
  return Setup[SETUP_BOARD_MODE];
}

// Sets the three mode flags for the modes that have them; other modes leave them 0.
void SetModeFlags(ModeBlock* Block, UINT8 BoardMode) {
  switch (BoardMode) {
    case BOARD_MODE_0:
      Block->ModeFlag05 = 0;
      Block->ModeFlag06 = 1;
      Block->ModeFlag07 = 0;
      break;
    case BOARD_MODE_1:
      Block->ModeFlag05 = 1;
      Block->ModeFlag06 = 0;
      Block->ModeFlag07 = 1;
      break;
    case BOARD_MODE_SETUP_FAILED:
      Block->ModeFlag05 = 1;
      Block->ModeFlag06 = 1;
      Block->ModeFlag07 = 0;
      break;
    default:
      break;
  }
}
}  // namespace

UINT8 ReadStrapId() {
  UINT32 Bit0 = GpioGetLevel(STRAP_GPIO_BIT0);
  UINT32 Bit1 = GpioGetLevel(STRAP_GPIO_BIT1);
  UINT8 StrapId = (UINT8)(Bit0 | (Bit1 << 1));
  BoardWindowWrite8(BOARD_WINDOW_STRAP_ID, StrapId);
  return StrapId;
}

UINT8 SelectBoardMode(CONST_EFI_PEI_SERVICES PeiServices) {
  UINT8 StrapId = ReadStrapId();
  // Strap ids 0 and 1 are board modes 0 and 1.
  if (StrapId <= BOARD_MODE_1) {
    return StrapId;
  }
  if (BoardWindowRead8(BOARD_WINDOW_MODE_OVERRIDE) == MODE_OVERRIDE_VALUE) {
    return BOARD_MODE_0;
  }
  return BoardModeFromSetup(PeiServices);
}

void FillModeBlock(ModeBlock* Block, const UINT8* SetupData, CONST_EFI_PEI_SERVICES PeiServices) {
  if (Block != nullptr) {
    Block->Word00 = MODE_BLOCK_WORD00;
    Block->Option02 = SetupData[SETUP_MODE_OPTION_405];
    Block->Option04 = SetupData[SETUP_MODE_OPTION_408];
  }
  UINT8 BoardMode = SelectBoardMode(PeiServices);
  BoardWindowWrite8(BOARD_WINDOW_BOARD_MODE, BoardMode);
  if (Block == nullptr) {
    return;
  }
  SetModeFlags(Block, BoardMode);
  Block->Option08 = SetupData[SETUP_MODE_OPTION_407];
}
