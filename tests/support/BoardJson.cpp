/*
 * Builds the JSON objects for one PCI register and for the probe's request variable, whose data is
 * the raw bytes of the request struct as hex text.
 */
#include "BoardJson.h"

#include <cstring>

#include "Hex.h"
#include "image/Guid.h"

namespace testsupport {

Json PciRegister(PciFunction f, int reg, int width, uint64_t value) {
  return {{"bus", f.bus},    {"device", f.device}, {"function", f.function},
          {"register", reg}, {"width", width},     {"value", value}};
}

Json PrimitiveProbeVariable(PrimitiveProbeOperation operation, uint32_t argument0,
                            uint32_t argument1, uint32_t argument2) {
  // Four 32-bit words, 16 bytes in all: kProbeStall with argument 5 begins 01 00 00 00 05 00 00
  // 00.
  const PrimitiveProbeRequest request = {operation, {argument0, argument1, argument2}};
  std::vector<uint8_t> bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);  // the guest's layout: little-endian
  return {{"name", "Probe"},
          {"guid", image::GuidText(image::Guid PRIMITIVE_PROBE_GUID)},
          {"data", HexBytes(bytes)}};
}

}  // namespace testsupport
