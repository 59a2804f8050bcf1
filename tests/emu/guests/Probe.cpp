// A tiny guest that exercises one foundation service or board rule per FileHandle value.
#include "../../../module/platform/PeiServices.h"
#include "../../../module/policy/PolicyRecords.h"
#include "../../support/ProbeProtocol.h"

namespace {

// Each boot performs one small action, chosen by the FileHandle value, and reports back through
// its return status and through Result. Result stores numbered 32-bit values in config space,
// where the boot's trace shows them to the host tests. The helpers cover actions needing several
// steps, such as reading a variable, installing a policy or touching devices; the rest sit
// directly in the entry's switch. Slots are numbered afresh in each action, so a slot has a
// meaning only together with the action that wrote it.
const EFI_GUID kVariablePpiGuid = {
    0x3CDC90C6, 0x13FB, 0x4A75, {0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA}};
const EFI_GUID kProbeGuid = FOUNDATION_PROBE_GUID;
const EFI_GUID kPolicyGuid = MEMORY_INIT_POLICY_PPI_GUID;
const CHAR16 kProbeName[] = u"Probe";
// Its address inside the image is what matters: two actions aim a write at it, one directly and
// one through LocatePpi.
const UINT32 kImageConstant = 0x600D;

// Slot 2, for example, goes to 0xE0000108. The volatile store keeps the compiler from dropping a
// value that the guest itself does not read back.
void Result(UINT32 slot, UINT32 value) {
  *reinterpret_cast<volatile UINT32*>(kProbeResultBase + 4 * slot) = value;
}

// The status of AllocatePool is dropped. The pointer starts as null, so a call that delivers
// nothing returns null.
void* Allocate(CONST_EFI_PEI_SERVICES ps, UINTN size) {
  void* buffer = nullptr;
  (*ps)->AllocatePool(ps, size, &buffer);
  return buffer;
}

EFI_STATUS GetProbeVariable(CONST_EFI_PEI_SERVICES ps) {
  EFI_PEI_READ_ONLY_VARIABLE_PPI* variables = nullptr;
  (*ps)->LocatePpi(ps, &kVariablePpiGuid, 0, nullptr, reinterpret_cast<void**>(&variables));
  // Zeroed first, so a 0 in slot 2 shows that nothing was delivered. It holds 8 bytes while
  // DataSize says 4.
  volatile UINT32 buffer[2] = {0, 0};
  UINTN size = 4;
  EFI_STATUS status = variables->GetVariable(ps, kProbeName, &kProbeGuid, nullptr, &size,
                                             const_cast<UINT32*>(buffer));
  Result(0, status);
  // DataSize is both input and output: a variable of 8 bytes turns the 4 passed in into 8, with
  // BUFFER_TOO_SMALL as the status.
  Result(1, size);
  Result(2, buffer[0]);
  return status;
}

// Results: where the descriptor and the attributes were asked for, then what arrived there.
EFI_STATUS PointerArguments(CONST_EFI_PEI_SERVICES ps) {
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  EFI_PEI_READ_ONLY_VARIABLE_PPI* variables = nullptr;
  (*ps)->LocatePpi(ps, &kVariablePpiGuid, 0, &descriptor, reinterpret_cast<void**>(&variables));
  UINT32 attributes = 0;
  volatile UINT32 buffer = 0;
  UINTN size = 4;
  EFI_STATUS status = variables->GetVariable(ps, kProbeName, &kProbeGuid, &attributes, &size,
                                             const_cast<UINT32*>(&buffer));
  // The first two slots hold addresses of locals, which the host compares with the pointer
  // arguments kept in the trace.
  Result(0, reinterpret_cast<UINT32>(&descriptor));
  Result(1, reinterpret_cast<UINT32>(&attributes));
  Result(2, reinterpret_cast<UINT32>(descriptor));
  Result(3, attributes);
  return status;
}

// Everything the descriptor leads to comes from the pool rather than the stack, so it outlives
// this function and can be read after the guest has returned. With s3Size 0 the fill loop does not
// run, but the block is still requested and its pointer stored.
EFI_STATUS InstallPolicy(CONST_EFI_PEI_SERVICES ps, UINTN s3Size) {
  auto* header = static_cast<MemoryInitPolicyPpi*>(Allocate(ps, sizeof(MemoryInitPolicyPpi)));
  auto* platform = static_cast<PlatformBlock*>(Allocate(ps, sizeof(PlatformBlock)));
  auto* s3 = static_cast<UINT8*>(Allocate(ps, s3Size));
  auto* descriptor =
      static_cast<EFI_PEI_PPI_DESCRIPTOR*>(Allocate(ps, sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  // Pool memory is not promised to be zero, and the host compares the bytes before Dword04 with
  // zeros. The volatile access keeps these as plain byte stores instead of a possible memset call.
  for (UINTN i = 0; i < sizeof(PlatformBlock); ++i)
    reinterpret_cast<volatile UINT8*>(platform)[i] = 0;
  // Lies in memory as 01 02 03 04, so a dump of the block shows the byte order directly.
  platform->Dword04 = 0x04030201;
  for (UINTN i = 0; i < s3Size; ++i) s3[i] = static_cast<UINT8>(0xA0 + i);
  header->Byte00 = 0x19;
  header->Platform = reinterpret_cast<UINT32>(platform);
  header->Mode = 0;
  header->Memory = reinterpret_cast<UINT32>(platform) + 1;  // not a block start
  header->Array = 0;
  header->S3RestoreBuffer = reinterpret_cast<UINT32>(s3);
  header->Byte15 = 0x15;
  header->Byte16 = 0x16;
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = &kPolicyGuid;
  descriptor->Ppi = header;
  return (*ps)->InstallPpi(ps, descriptor);
}

// The unsigned difference is taken in 32 bits while the counter wraps at 24. A step from 0xFFFFFE
// to 1 gives 0xFF000003, which is over 300, so a wrap ends the loop as well.
EFI_STATUS PollTimer(CONST_EFI_PEI_SERVICES ps) {
  UINT32 first = (*ps)->CpuIo->IoRead32(ps, (*ps)->CpuIo, 0x408);
  UINT32 now;
  do {
    now = (*ps)->CpuIo->IoRead32(ps, (*ps)->CpuIo, 0x408);
  } while (now - first < 300);
  return EFI_SUCCESS;
}

// The "Nd" constraint lets the port be an immediate byte or sit in DX, and %w1 prints the 16-bit
// register name that the instruction needs.
UINT32 PortRead32(UINT16 port) {
  UINT32 value;
  __asm__ volatile("inl %w1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

UINT8 PortRead8(UINT16 port) {
  UINT8 value;
  __asm__ volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void PortWrite8(UINT16 port, UINT8 value) {
  __asm__ volatile("outb %0, %w1" : : "a"(value), "Nd"(port));
}

EFI_STATUS Devices() {
  Result(0, PortRead32(0x50C));
  Result(1, PortRead32(0x538));
  Result(2, PortRead32(0x548));
  // Port 0x72 selects the CMOS offset and port 0x73 carries its data, so the index is written
  // again before each data access.
  PortWrite8(0x72, 0x33);
  UINT8 flag = PortRead8(0x73);
  PortWrite8(0x72, 0x33);
  // Clears only bit 0: a stored 7 becomes 6, which the read back into slot 3 must show.
  PortWrite8(0x73, static_cast<UINT8>(flag & ~1u));
  PortWrite8(0x72, 0x33);
  Result(3, PortRead8(0x73));
  Result(4, *reinterpret_cast<volatile UINT8*>(0xFF708245u));
  *reinterpret_cast<volatile UINT8*>(0xFF7081C5u) = 0x03;
  // CPUID takes its leaf in EAX and a subleaf in ECX, and overwrites all four registers. EBX and
  // EDX are therefore declared as outputs although their values are not reported.
  UINT32 eax = 1, ebx, ecx = 0, edx;
  __asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
  Result(5, eax);
  Result(6, ecx);
  return EFI_SUCCESS;
}

}  // namespace

// The handle is used as a plain number and is not dereferenced. A value without a case ends in
// EFI_NOT_FOUND.
extern "C" EFI_STATUS EFIAPI PeimEntryPoint(EFI_PEI_FILE_HANDLE fileHandle,
                                            CONST_EFI_PEI_SERVICES ps) {
  switch (reinterpret_cast<UINTN>(fileHandle)) {
    case kProbeReturn:
      return 0x1234;
    case kProbeWriteImage:
      *const_cast<volatile UINT32*>(&kImageConstant) = 0;
      return EFI_SUCCESS;
    case kProbePoolOverrun: {
      // Offsets 0 to 4 belong to the block, so the write at 5 is outside it even though a size
      // rounded up to 8 would cover it.
      auto* block = static_cast<volatile UINT8*>(Allocate(ps, 5));
      block[4] = 1;
      block[5] = 1;
      return EFI_SUCCESS;
    }
    case kProbeWrongServices: {
      void* buffer = nullptr;
      // The function pointer still comes from the real table; only the first argument is wrong.
      return (*ps)->AllocatePool(reinterpret_cast<CONST_EFI_PEI_SERVICES>(0x1234), 8, &buffer);
    }
    case kProbeLoop:
      // The empty volatile asm counts as a side effect, so the compiler cannot treat the endless
      // loop as removable.
      for (;;) __asm__ volatile("");
    case kProbeUnlistedPort:
      Result(0, PortRead8(0x80));
      return EFI_SUCCESS;
    case kProbeGetVariable:
      return GetProbeVariable(ps);
    case kProbeHlt:
      __asm__ volatile("hlt");
      return EFI_SUCCESS;
    case kProbeWrmsr:
      __asm__ volatile("wrmsr" : : "c"(0x2E6), "a"(0x11223344), "d"(0x55667788));
      return EFI_SUCCESS;
    case kProbeUnsupportedService:
      // Cast to a signature with just the services pointer, because the action is only after the
      // status that comes back.
      return reinterpret_cast<EFI_STATUS(EFIAPI*)(CONST_EFI_PEI_SERVICES)>((*ps)->ReInstallPpi)(ps);
    case kProbeInstallPolicy:
      return InstallPolicy(ps, 3);
    case kProbeEmptyS3Buffer:
      return InstallPolicy(ps, 0);
    case kProbeTimerPoll:
      return PollTimer(ps);
    case kProbeTpm:
      for (UINT32 i = 0; i < 3; ++i)
        Result(i, (*ps)->CpuIo->MemRead8(ps, (*ps)->CpuIo, 0xFED40000));
      return EFI_SUCCESS;
    case kProbeHobList: {
      void* list = nullptr;
      EFI_STATUS status = (*ps)->GetHobList(ps, &list);
      Result(0, reinterpret_cast<UINT32>(list));
      // On an error the list stays null and slot 1 is not written.
      if (list) Result(1, *static_cast<const UINT32*>(list));
      return status;
    }
    // The store hits the first dword of the table itself, not the pointer that ps refers to.
    case kProbeWriteFoundation:
      *reinterpret_cast<volatile UINT32*>(const_cast<EFI_PEI_SERVICES*>(*ps)) = 0;
      return EFI_SUCCESS;
    case kProbeExecuteStack: {
      // The volatile array makes the compiler really store these bytes before the call jumps to
      // them.
      volatile UINT8 code[4] = {0xC3, 0, 0, 0};
      reinterpret_cast<void (*)()>(const_cast<UINT8*>(code))();
      return EFI_SUCCESS;
    }
    case kProbeLocateIntoImage:
      return (*ps)->LocatePpi(ps, &kVariablePpiGuid, 0, nullptr,
                              const_cast<void**>(reinterpret_cast<void* const*>(&kImageConstant)));
    case kProbeDevices:
      return Devices();
    case kProbePointerArguments:
      return PointerArguments(ps);
    case kProbePortWriteLoop:
      for (;;) PortWrite8(0x72, 0);
    case kProbeX87:
      __asm__ volatile("fld1");
      return EFI_SUCCESS;
    case kProbeMmx:
      __asm__ volatile("pxor %mm0, %mm0");
      return EFI_SUCCESS;
    case kProbeSse:
      __asm__ volatile("xorps %xmm0, %xmm0");
      return EFI_SUCCESS;
    // Stores MM7 to memory and loads the same value back, so the register ends as it began.
    case kProbeMm7Slot: {
      UINT64 slot;
      __asm__ volatile("movq %%mm7, %0" : "=m"(slot));
      __asm__ volatile("movq %0, %%mm7" : : "m"(slot));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
