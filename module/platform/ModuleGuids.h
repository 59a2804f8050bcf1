// The GUIDs the module is known by and names: its PEIM file, the PPIs it installs and waits
// for, the variables and the HOB it reads. Macros only, with no types, so that the host tools
// and the EDK2 package generator take each GUID from here too.
#pragma once

// The module's PEIM file: AC0F2E15-0D7E-4054-AF60-06B574AA1245
#define MEMORY_INIT_POLICY_PEI_FILE_GUID                                           \
  {                                                                                \
    0xAC0F2E15, 0x0D7E, 0x4054, { 0xAF, 0x60, 0x06, 0xB5, 0x74, 0xAA, 0x12, 0x45 } \
  }

// The policy PPI the module installs: 150CE416-EE63-46B6-8BA3-7322BBE04637
#define MEMORY_INIT_POLICY_PPI_GUID                                                \
  {                                                                                \
    0x150CE416, 0xEE63, 0x46B6, { 0x8B, 0xA3, 0x73, 0x22, 0xBB, 0xE0, 0x46, 0x37 } \
  }

// The read-only variable PPI of the older Framework form, the module's dependency:
// 3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA
#define EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID                                        \
  {                                                                                \
    0x3CDC90C6, 0x13FB, 0x4A75, { 0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA } \
  }

// Vendor of the "Setup" variable: A04A27F4-DF00-4D42-B552-39511302113D
#define SETUP_VARIABLE_GUID                                                        \
  {                                                                                \
    0xA04A27F4, 0xDF00, 0x4D42, { 0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D } \
  }

// Vendor of both S3 variables, "S3RestoreDataVariable" and "MrcS3RestoreVariable":
// 14EF381C-9721-434E-BE09-192AB97E781F
#define S3_VARIABLE_GUID                                                           \
  {                                                                                \
    0x14EF381C, 0x9721, 0x434E, { 0xBE, 0x09, 0x19, 0x2A, 0xB9, 0x7E, 0x78, 0x1F } \
  }

// Name of the board-table GUID-extension HOB: D9A0B452-F7F7-4EBA-8A0F-4410442D3B63
#define BOARD_TABLE_HOB_GUID                                                       \
  {                                                                                \
    0xD9A0B452, 0xF7F7, 0x4EBA, { 0x8A, 0x0F, 0x44, 0x10, 0x44, 0x2D, 0x3B, 0x63 } \
  }
