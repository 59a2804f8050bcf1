// The text forms of a PEIM file's settings as fwpack's options give them: a file GUID, a
// dependency, and a --peim argument (a TE image or PEIM file path, then key=value settings).
#pragma once

#include <string>

#include "image/Ffs.h"
#include "image/Guid.h"
#include "image/Insert.h"

namespace image {

// The GUID of text; throws FormatError "WHAT TEXT is not a registry GUID" otherwise.
Guid ParseGuidSetting(const std::string& what, const std::string& text);

// Sets file's dependency from text: "variable-ppi", "true" or "ppi:GUID". Throws FormatError
// naming text for anything else.
void SetDepex(const std::string& text, PeimFileOptions& file);

// Reads the file of a --peim argument: a TE image (its file to be built with the defaults) or
// a PEIM file (its TE section, name, dependency and version kept). Throws FormatError naming
// path for an empty file or one of another kind.
PeimParts ReadPeimInput(const std::string& path);

// Reads one --peim argument, "PATH[,guid=GUID][,name=NAME][,depex=DEPEX]": the file at PATH
// (ReadPeimInput), its settings replacing what the file or the defaults give; label is PATH.
// Throws FormatError naming the argument for a missing path, a setting that is not key=value
// or not known, or a bad value.
PeimInput ParsePeimArgument(const std::string& text);

}  // namespace image
