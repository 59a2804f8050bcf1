// How a test tells the two probe guests what to do, and where they answer. Pure declarations,
// shared by the guests (freestanding IA-32 code) and the host tests that boot them.
#pragma once

// The primitive probe (tests/module/guests) runs one of the module's own primitives, chosen by
// the request it reads from the variable "Probe" of this vendor GUID.
#define PRIMITIVE_PROBE_GUID                                                       \
  {                                                                                \
    0x6C4B5D02, 0x3F1E, 0x4A7B, { 0x9C, 0x3D, 0x2E, 0x1F, 0x0A, 0x9B, 0x8C, 0x7D } \
  }

enum PrimitiveProbeOperation : unsigned {
  kProbeStall = 1,      // AcpiTimerStall(Argument[0]); returns its status
  kProbeGpioLevel = 2,  // returns GpioGetLevel(Argument[0])
  kProbeCmosRead = 3,   // returns CmosRead(0x72, 0x73, Argument[0])
  kProbeCpuid = 4,      // ReadCpuid(Argument[0], Argument[1] ? record : null); returns EAX or 0
  kProbeWriteMsr = 5,   // WriteMsr(Argument[0], Argument[1], Argument[2])
};

struct PrimitiveProbeRequest {
  unsigned Operation;
  unsigned Argument[3];
};

// The foundation probe (tests/emu/guests) exercises one foundation service or board rule,
// chosen by the FileHandle its entry receives.
enum ProbeAction : unsigned {
  kProbeReturn = 0,     // returns 0x1234 at once
  kProbeWriteImage,     // writes one of its own constants
  kProbePoolOverrun,    // allocates 5 bytes, writes the last one and the one past it
  kProbeWrongServices,  // calls AllocatePool with a PeiServices that is not the real one
  kProbeLoop,           // never returns
  kProbeUnlistedPort,   // reads port 0x80
  kProbeGetVariable,  // reads "Probe" (FOUNDATION_PROBE_GUID) with DataSize 4 into an 8-byte buffer
  kProbeHlt,          // executes HLT
  kProbeWrmsr,        // writes 0x5566778811223344 to MSR 0x2E6
  kProbeUnsupportedService,  // calls ReInstallPpi
  kProbeInstallPolicy,       // allocates and installs a small policy
  kProbeTimerPoll,           // polls the ACPI timer at port 0x408 until 300 ticks passed
  kProbeTpm,                 // reads the TPM access register three times
  kProbeHobList,             // fetches the HOB list
  kProbeWriteFoundation,     // writes the services table
  kProbeExecuteStack,        // calls code on its stack
  kProbeLocateIntoImage,     // asks LocatePpi to write the PPI pointer into the image
  kProbeDevices,             // GPIO levels, CMOS write and read back, board windows, CPUID
  kProbePointerArguments,    // LocatePpi with a descriptor pointer, GetVariable with attributes
  kProbePortWriteLoop,       // writes port 0x72 forever
  kProbeX87,                 // executes FLD1
  kProbeMmx,                 // executes PXOR MM0, MM0
  kProbeSse,                 // executes XORPS XMM0, XMM0
  kProbeMm7Slot,             // stores MM7 to the stack and loads it back, as the module's slot
  kProbeEmptyS3Buffer,       // kProbeInstallPolicy with an S3 buffer of 0 bytes
};

// The vendor GUID of the variable kProbeGetVariable reads.
#define FOUNDATION_PROBE_GUID                                                      \
  {                                                                                \
    0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 } \
  }

// The foundation probe writes its results as 32-bit values to config-space register
// 0x100 + 4 * slot of bus 0, device 0, function 0, where the trace shows them.
constexpr unsigned kProbeResultBase = 0xE0000100u;
