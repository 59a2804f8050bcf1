// Registry text of a GUID, for messages and reports.
#include "image/Guid.h"

#include <cstdio>

namespace image {

// Returns the uppercase registry form, e.g. "8C8CE578-8A3D-4F1C-9935-896185C32DD3".
std::string GuidText(const Guid& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

}  // namespace image
