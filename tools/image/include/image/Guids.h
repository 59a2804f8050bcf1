// The GUIDs the host side names: the module's file, the PPI it needs, the variables and the
// HOB it reads. Text form: GuidText(kSetupVariableGuid). The policy PPI the module installs
// has its one home in module/policy/PolicyRecords.h.
#pragma once

#include "image/Guid.h"

namespace image {

// Name of the module's PEIM file.
constexpr Guid kModuleFileGuid = {
    0xAC0F2E15, 0x0D7E, 0x4054, {0xAF, 0x60, 0x06, 0xB5, 0x74, 0xAA, 0x12, 0x45}};
// The read-only variable PPI the module needs (its dependency) and the foundation offers.
constexpr Guid kReadOnlyVariablePpiGuid = {
    0x3CDC90C6, 0x13FB, 0x4A75, {0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA}};
// Vendor of the "Setup" variable.
constexpr Guid kSetupVariableGuid = {
    0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};
// Vendor of the "S3RestoreDataVariable" and "MrcS3RestoreVariable" variables.
constexpr Guid kS3VariableGuid = {
    0x14EF381C, 0x9721, 0x434E, {0xBE, 0x09, 0x19, 0x2A, 0xB9, 0x7E, 0x78, 0x1F}};
// Name of the board-table GUID-extension HOB.
constexpr Guid kBoardTableHobGuid = {
    0xD9A0B452, 0xF7F7, 0x4EBA, {0x8A, 0x0F, 0x44, 0x10, 0x44, 0x2D, 0x3B, 0x63}};

}  // namespace image
