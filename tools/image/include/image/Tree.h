// A firmware image, volume or FFS file read as a tree for listing: each volume, its files and
// their sections (encapsulating sections opened, volume images followed), and the variable
// store. Unlike the checking readers, a damaged or unknown part is kept with its fault, and
// what lies beyond it in its container is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/Guid.h"
#include "image/VariableStore.h"

namespace image {

struct TreeVolume;

struct TreeSection {
  uint8_t type = 0;
  uint64_t offset = 0;                  // of its header, in the stream of sections holding it
  std::optional<uint64_t> imageOffset;  // in the input, when not inside decoded data
  uint32_t size = 0;                    // header included
  // An encapsulating section's encoding: "LZMA", "CRC32", "not compressed", "EFI-standard
  // compression", or the GUID of another GUID-defined encoding; empty for other sections.
  std::string encoding;
  bool opened = false;  // whether its sections were read (an encoding decoded here)
  std::string text;     // a user-interface section's name, a version section's "BUILD VERSION"
  std::vector<TreeSection> sections;  // those an opened encapsulating section holds
  std::vector<TreeVolume> volumes;    // the one a volume-image section holds
  std::string fault;                  // empty when it and everything in it read cleanly
};

struct TreeFile {
  Guid name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t state = 0;
  uint32_t size = 0;    // header included
  uint64_t offset = 0;  // of its header, in the volume
  std::optional<uint64_t> imageOffset;
  uint32_t alignment = 0;  // of its data
  std::string uiName;      // from its first user-interface section, at any depth
  std::vector<TreeSection> sections;
  std::string fault;
};

// The variable store a variable volume holds, summed up.
struct TreeStore {
  uint64_t headerOffset = 0;  // in the volume
  uint64_t end = 0;
  VariableLayout layout = VariableLayout::kAuthenticated;
  size_t live = 0;
  size_t inTransition = 0;  // in deleted transition with no live copy: returned all the same
  size_t other = 0;
  uint64_t free = 0;
  std::vector<std::string> faults;  // malformed records
};

struct TreeVolume {
  uint64_t offset = 0;  // of its first byte, in the image or in the section's data holding it
  std::optional<uint64_t> imageOffset;
  uint64_t size = 0;  // FvLength
  Guid fileSystem{};
  uint32_t attributes = 0;
  std::optional<Guid> name;  // from the extended header
  uint64_t freeOffset = 0;   // where the erased space after the last file starts
  std::vector<TreeFile> files;
  std::optional<TreeStore> store;  // for a variable volume
  std::string fault;               // the first fault the checking reader finds in it
};

struct ImageTree {
  uint64_t size = 0;
  std::vector<TreeVolume> volumes;  // in image order
  std::vector<TreeFile> files;      // when the input is one FFS file
  std::vector<std::string> faults;  // what stopped the search for volumes
};

// Reads bytes: one FFS file (a file header whose size is the input's length), else the volumes
// found in it as the insertion finds them (8 bytes at a time where none starts), each FFS v2
// volume's files and sections read down as deep as kMaxNesting and kMaxCompressedNesting, LZMA
// decoded up to kMaxDecodedBytes, and a variable volume's store. Never throws FormatError: every
// fault lands on the part it is about.
ImageTree ReadImageTree(const std::vector<uint8_t>& bytes);

// "PEI module", "pad", "raw", ...: the file type's name, or "type 0xNN" for one not named here.
std::string FileTypeName(uint8_t type);

// "TE", "PE32", "user interface", ...: the section type's name, or "type 0xNN".
std::string SectionTypeName(uint8_t type);

}  // namespace image
