// The emulated board's memory map and the guest-side records the foundation lays out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emu/base/PpiDescriptor.h"

namespace emu {

// Code: each foundation function pointer leads to its own one-byte `ret` stub here; a code
// hook on the page performs the service before the `ret` returns to the caller.
constexpr uint32_t kTrapBase = 0xFEDE0000;
constexpr uint32_t kTrapSize = 0x1000;
constexpr uint8_t kRetOpcode = 0xC3;

// Read-only foundation data, laid out from kFoundationBase.
constexpr uint32_t kFoundationBase = 0xFEDF0000;
constexpr uint32_t kServicesCell = kFoundationBase;  // PeiServices points here
constexpr uint32_t kServicesTable = kFoundationBase + 0x10;
constexpr uint32_t kCpuIoPpi = kFoundationBase + 0x80;
constexpr uint32_t kVariablePpi = kFoundationBase + 0xD0;
constexpr uint32_t kVariablePpiGuidAddress = kFoundationBase + 0xE0;
constexpr uint32_t kVariableDescriptor = kFoundationBase + 0xF0;
constexpr uint32_t kHobList = kFoundationBase + 0x100;
constexpr uint32_t kFoundationLimit = 0xFEE00000;

constexpr uint32_t kPoolBase = 0xFEE00000;
constexpr uint32_t kPoolSize = 128 * 1024;

constexpr uint32_t kStackBase = 0xFEF00000;
constexpr uint32_t kStackTop = 0xFEF10000;
// At entry [esp] is the return address, FileHandle at [esp+4] and PeiServices at [esp+8].
constexpr uint32_t kEntryEsp = kStackTop - 16 - 12;

constexpr uint32_t kConfigBase = 0xE0000000;
constexpr uint32_t kConfigSize = 0x10000000;

constexpr uint32_t kBoardPage = 0xFF708000;
constexpr uint32_t kBoardPageSize = 0x1000;
constexpr uint32_t kBoardWriteWindow = 0x100;  // page offsets
constexpr uint32_t kBoardReadWindow = 0x200;
constexpr uint32_t kBoardWindowSize = 0x100;

constexpr uint32_t kPageSize = 0x1000;

// Contents of fresh pool and stack memory: not zero, as a real foundation's is not.
constexpr uint8_t kUninitialisedByte = 0xAF;

constexpr uint64_t kServicesSignature = 0x5652455320494550ull;
constexpr uint32_t kServicesRevision = 0x00010046;
constexpr uint32_t kServicesHeaderSize = 0x68;

// The guest's PEI services table, CPU I/O PPI and read-only variable PPI: function pointers
// (32-bit) as the module calls them.
struct __attribute__((packed)) ServicesTable {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t Crc32;
  uint32_t Reserved;
  uint32_t InstallPpi;
  uint32_t ReInstallPpi;
  uint32_t LocatePpi;
  uint32_t NotifyPpi;
  uint32_t GetBootMode;
  uint32_t SetBootMode;
  uint32_t GetHobList;
  uint32_t CreateHob;
  uint32_t FfsFindNextVolume;
  uint32_t FfsFindNextFile;
  uint32_t FfsFindSectionData;
  uint32_t InstallPeiMemory;
  uint32_t AllocatePages;
  uint32_t AllocatePool;
  uint32_t CopyMem;
  uint32_t SetMem;
  uint32_t ReportStatusCode;
  uint32_t ResetSystem;
  uint32_t CpuIo;
  uint32_t PciCfg;
};
static_assert(offsetof(ServicesTable, InstallPpi) == 0x18);
static_assert(offsetof(ServicesTable, AllocatePool) == 0x4C);
static_assert(offsetof(ServicesTable, ResetSystem) == 0x5C);
static_assert(offsetof(ServicesTable, CpuIo) == 0x60);
static_assert(offsetof(ServicesTable, PciCfg) == 0x64);
static_assert(sizeof(ServicesTable) == kServicesHeaderSize);

struct __attribute__((packed)) CpuIoPpi {
  uint32_t MemRead;
  uint32_t MemWrite;
  uint32_t IoRead;
  uint32_t IoWrite;
  uint32_t IoRead8;
  uint32_t IoRead16;
  uint32_t IoRead32;
  uint32_t IoRead64;
  uint32_t IoWrite8;
  uint32_t IoWrite16;
  uint32_t IoWrite32;
  uint32_t IoWrite64;
  uint32_t MemRead8;
  uint32_t MemRead16;
  uint32_t MemRead32;
  uint32_t MemRead64;
  uint32_t MemWrite8;
  uint32_t MemWrite16;
  uint32_t MemWrite32;
  uint32_t MemWrite64;
};
static_assert(offsetof(CpuIoPpi, IoRead32) == 0x18);
static_assert(offsetof(CpuIoPpi, MemRead8) == 0x30);
static_assert(sizeof(CpuIoPpi) == 0x50);

struct __attribute__((packed)) ReadOnlyVariablePpi {
  uint32_t GetVariable;
  uint32_t GetNextVariableName;
};
static_assert(sizeof(ReadOnlyVariablePpi) == 8);
static_assert(kServicesTable + sizeof(ServicesTable) <= kCpuIoPpi);
static_assert(kCpuIoPpi + sizeof(CpuIoPpi) <= kVariablePpi);
static_assert(kVariablePpi + sizeof(ReadOnlyVariablePpi) <= kVariablePpiGuidAddress);

constexpr uint32_t kVariableAttributes = 7;  // non-volatile, boot-service and runtime access

// GPIO level ports (32 GPIOs each, GPIO n at bit n % 32 of port n / 32) and the CMOS bank.
constexpr uint32_t kGpioPorts[3] = {0x50C, 0x538, 0x548};
constexpr uint32_t kCmosIndexPort = 0x72;
constexpr uint32_t kCmosDataPort = 0x73;

constexpr uint32_t kTpmAccessAddress = 0xFED40000;
constexpr uint8_t kNoTpm = 0xFF;

}  // namespace emu
