// The file-to-file steps of packaging the module, one per fwpack command: each checks its
// output path, reads its inputs (refusing the wrong kind), builds, reads back what it built,
// writes the output atomically and returns what it built for printing. A fault in the input is
// a FormatError naming the file; a fault in what was built, an InternalError.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/Edit.h"
#include "image/Ffs.h"
#include "image/Insert.h"
#include "image/Te.h"
#include "image/Volume.h"

namespace image {

// Throws FormatError "OUTPUT: the output is the input file" when output names the same file
// as input, so that an input is never overwritten.
void RefuseSameFile(const std::string& input, const std::string& output);

// Converts the linked ELF32 module at input to a TE image written to output; returns it.
TeImage ConvertElfFile(const std::string& input, const std::string& output);

struct BinaryPeim {
  std::vector<uint8_t> pe32;
  std::vector<uint8_t> depex;  // empty when no .depex file was asked for
};

// Converts the linked ELF32 module at input to a PE32 image (ElfToPe32, its CodeView record
// naming input's file name as the symbol file), refusing what
// ConvertElfFile refuses, written to output; when depexOutput is not empty, also writes the
// dependency expression of depex (SetDepex's text) there, the .depex file a firmware build
// takes beside a binary PEIM. Writes nothing when an input or an option is refused.
BinaryPeim ConvertElfToBinaryPeim(const std::string& input, const std::string& output,
                                  const std::string& depex, const std::string& depexOutput);

struct RebasedFile {
  TeImage linked;   // as read
  TeImage rebased;  // as written
};

// Rebases the TE image at input to run unrelocated with its TE header at address, written to
// output. Throws FormatError naming input for a placement the image cannot take.
RebasedFile RebaseTeFile(const std::string& input, uint32_t address, const std::string& output);

// How fwpack ffs names and orders the file: options, and the option texts of its dependency
// (SetDepex) and name GUID (empty: options.fileName stays).
struct PeimFileSettings {
  PeimFileOptions file;
  std::string depex = "variable-ppi";
  std::string guid;
};

struct BuiltFile {
  std::vector<uint8_t> bytes;
  FfsFile file;  // bytes read back
};

// Wraps the TE image at input as a PEIM file built with settings, written to output.
BuiltFile WrapTeFile(const std::string& input, const PeimFileSettings& settings,
                     const std::string& output);

struct BuiltVolume {
  std::vector<uint8_t> bytes;
  FirmwareVolume volume;  // bytes read back
};

// Lays the FFS files at inputs, in order, out in a volume built with options, written to
// output.
BuiltVolume PackVolumeFiles(const std::vector<std::string>& inputs, const VolumeOptions& options,
                            const std::string& output);

// Inserts the PEIMs of peimArguments (ParsePeimArgument) into the PEI volume of the firmware
// image at input, written to output; calls warn with each damage accepted, before writing.
// Refused damage is a FormatError whose message says how to accept it.
InsertResult InsertPeimFiles(const std::string& input,
                             const std::vector<std::string>& peimArguments,
                             const InsertOptions& options, const std::string& output,
                             const std::function<void(const std::string&)>& warn);

struct Extracted {
  FoundFile found;
  std::optional<uint8_t> section;  // the section type whose body was written; none: the file
  std::vector<uint8_t> bytes;      // what was written
};

// Writes the file named by guidText (a registry GUID) of the firmware image at input to
// output, or with sectionText (ParseSectionType) not empty the body of its first section of
// that type (ExtractSection). Writes nothing when refused.
Extracted ExtractFromFile(const std::string& input, const std::string& guidText,
                          const std::string& sectionText, const std::string& output);

// Removes the file named by guidText from the firmware image at input (RemoveFile), written to
// output; calls warn with each damage accepted, before writing.
RemoveResult RemoveFromFile(const std::string& input, const std::string& guidText,
                            const InsertOptions& options, const std::string& output,
                            const std::function<void(const std::string&)>& warn);

// Replaces the PEIM file of the name peimArgument gives (ParsePeimArgument) in the firmware
// image at input (ReplacePeim), written to output; calls warn with each damage accepted.
ReplaceResult ReplaceInFile(const std::string& input, const std::string& peimArgument,
                            const InsertOptions& options, const std::string& output,
                            const std::function<void(const std::string&)>& warn);

}  // namespace image
