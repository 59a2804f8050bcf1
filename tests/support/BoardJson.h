// Pieces of board scenarios (the JSON peirun and the test boots read) that suites build
// again and again.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "../../module/platform/PciFunctions.h"
#include "ProbeProtocol.h"

namespace testsupport {

using Json = nlohmann::json;

struct PciFunction {
  int bus, device, function;
};
constexpr PciFunction kHostBridge = {HOST_BRIDGE_BUS, HOST_BRIDGE_DEVICE, HOST_BRIDGE_FUNCTION};
constexpr PciFunction kLpcBridge = {LPC_BUS, LPC_DEVICE, LPC_FUNCTION};

// One entry of a scenario's "pci" list: the register's first value.
Json PciRegister(PciFunction f, int reg, int width, uint64_t value);

// The variable "Probe" that asks the primitive probe for one operation.
Json PrimitiveProbeVariable(PrimitiveProbeOperation operation, uint32_t argument0 = 0,
                            uint32_t argument1 = 0, uint32_t argument2 = 0);

}  // namespace testsupport
