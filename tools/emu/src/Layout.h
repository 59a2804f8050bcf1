// The emulated board's memory map and the guest-side records the foundation lays out.
#pragma once

#include <cstdint>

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
constexpr uint32_t kServicesFirstFunction = 0x18;
constexpr uint32_t kServicesCpuIoMember = 0x60;
constexpr uint32_t kServicesPciCfgMember = 0x64;

constexpr uint32_t kPpiFlag = 0x00000010;
constexpr uint32_t kTerminateListFlag = 0x80000000;
constexpr uint32_t kVariableAttributes = 7;  // non-volatile, boot-service and runtime access

// GPIO level ports (32 GPIOs each, GPIO n at bit n % 32 of port n / 32) and the CMOS bank.
constexpr uint32_t kGpioPorts[3] = {0x50C, 0x538, 0x548};
constexpr uint32_t kCmosIndexPort = 0x72;
constexpr uint32_t kCmosDataPort = 0x73;

constexpr uint32_t kTpmAccessAddress = 0xFED40000;
constexpr uint8_t kNoTpm = 0xFF;

struct __attribute__((packed)) PpiDescriptor {
  uint32_t Flags;
  uint32_t Guid;
  uint32_t Ppi;
};
static_assert(sizeof(PpiDescriptor) == 12);

}  // namespace emu
