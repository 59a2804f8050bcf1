// What the probe guest does, chosen by the FileHandle its entry receives. Shared by the
// guest and the tests that boot it.
#pragma once

enum ProbeAction : unsigned {
  kProbeReturn = 0,           // returns 0x1234 at once
  kProbeWriteImage,           // writes one of its own constants
  kProbePoolOverrun,          // allocates 5 bytes, writes the last one and the one past it
  kProbeWrongServices,        // calls AllocatePool with a PeiServices that is not the real one
  kProbeLoop,                 // never returns
  kProbeUnlistedPort,         // reads port 0x80
  kProbeGetVariable,          // reads "Probe" with DataSize 4 into an 8-byte buffer
  kProbeHlt,                  // executes HLT
  kProbeWrmsr,                // writes 0x5566778811223344 to MSR 0x2E6
  kProbeUnsupportedService,   // calls ReInstallPpi
  kProbeInstallPolicy,        // allocates and installs a small policy
  kProbeTimerPoll,            // polls the ACPI timer at port 0x408 until 300 ticks passed
  kProbeTpm,                  // reads the TPM access register three times
  kProbeHobList,              // fetches the HOB list
  kProbeWriteFoundation,      // writes the services table
  kProbeExecuteStack,         // calls code on its stack
  kProbeLocateIntoImage,      // asks LocatePpi to write the PPI pointer into the image
  kProbeDevices,              // GPIO levels, CMOS write and read back, board windows, CPUID
};

// Results are written as 32-bit values to config-space register 0x100 + 4 * slot of
// bus 0, device 0, function 0, where the trace shows them.
constexpr unsigned kProbeResultBase = 0xE0000100u;
