// A guest whose line counts are worked out by hand, for the coverage of inlined code: the
// header's Bump inlined in four places, one of them in a loop of three rounds and two in a
// function of its own that runs twice. The comments mark the lines the test counts.
#include "../../../module/platform/PeiServices.h"
#include "CoverageProbe.h"

namespace {

__attribute__((noinline)) void BumpTwice(volatile UINT32& Counter) {
  Bump(Counter);  // first of two
  Bump(Counter);  // second of two
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PeimEntryPoint(EFI_PEI_FILE_HANDLE, CONST_EFI_PEI_SERVICES) {
  volatile UINT32 Counter = 0;
  volatile UINT32 Rounds = 3;
  Bump(Counter);  // once
  for (UINT32 Round = 0; Round < Rounds; Round++) {
    Bump(Counter);  // in the loop
  }
  BumpTwice(Counter);  // first call
  BumpTwice(Counter);  // second call
  return Counter == 8 ? EFI_SUCCESS : EFI_NOT_FOUND;
}
