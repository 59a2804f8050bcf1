// The foundation's tables in its read-only area: the services cell and table, the CPU I/O PPI
// and the read-only variable PPI with its descriptor, as the module reads them (32-bit
// pointers), each at its address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emu/base/PpiDescriptor.h"
#include "emu/board/MemoryMap.h"

namespace emu {

constexpr uint32_t kServicesCell = kFoundationBase;  // PeiServices points here
constexpr uint32_t kServicesTable = kFoundationBase + 0x10;
constexpr uint32_t kCpuIoPpi = kFoundationBase + 0x80;
constexpr uint32_t kVariablePpi = kFoundationBase + 0xD0;
constexpr uint32_t kVariablePpiGuidAddress = kFoundationBase + 0xE0;
constexpr uint32_t kVariableDescriptor = kFoundationBase + 0xF0;

constexpr uint64_t kServicesSignature = 0x5652455320494550ull;
constexpr uint32_t kServicesRevision = 0x00010046;
constexpr uint32_t kServicesHeaderSize = 0x68;

constexpr uint32_t kVariableAttributes = 7;  // non-volatile, boot-service and runtime access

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
static_assert(kVariableDescriptor + sizeof(PpiDescriptor) <= kHobList);

}  // namespace emu
