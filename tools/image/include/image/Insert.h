// Inserting PEIM files into the PEI volume of an existing firmware image, wherever that volume
// lies: directly in the image, or nested in volume-image and LZMA-compressed sections; and
// replacing a PEIM file there with a new build of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/Error.h"
#include "image/Ffs.h"
#include "image/Te.h"

namespace image {

// Bounds of every walk through an image's containers, against images built to exhaust time or
// memory: the most containers (volumes, files' sections, compressed data) followed from the
// image down, the most LZMA sections nested in each other, and the most bytes decoded in all.
constexpr int kMaxNesting = 16;
constexpr int kMaxCompressedNesting = 4;
constexpr uint64_t kMaxDecodedBytes = 256ull << 20;

// The PEI volume of an image: the firmware volume that holds the PEI core file (type 0x04);
// of several such volumes the boot volume, the one that ends the image (at 4 GiB in flash). Its PEI
// core must be an IA-32 image (PE32 or TE, machine 0x014C): an IA-32 PEIM would never run beside
// another.
struct PeiVolume {
  // Its containers from the image down: "volume at image offset 0x0 > file 9E21... >
  // LZMA section at data offset 0x0 > volume-image section at data offset 0x7C".
  std::string where;
  std::vector<uint8_t> bytes;  // the volume, decoded when inside compressed data
  // Address of its first byte when its images run, derived from the PE32 and TE images in it:
  // each image's base, less its offset in the volume. They must all agree.
  uint32_t runAddress;
  // What the search stepped over or chose, one line each: volumes of other file systems, and
  // which of several volumes holding a PEI core was taken.
  std::vector<std::string> notes;
};

// Finds the PEI volume. Throws FormatError naming the container and the fault for a malformed
// container on the way or in the PEI volume (as CheckImage finds it), broken compressed data,
// several volumes holding a PEI core none or more than one of which ends the image (naming
// them),
// a bound hit, a PEI core for another machine (naming it: x64, ARM, AArch64, ...), images that
// disagree on the run address, or no PEI volume at all (naming the sections that could not be
// looked into, where it may lie).
PeiVolume FindPeiVolume(const std::vector<uint8_t>& image);

// A volume that holds a PEI core file, as checking the image met it.
struct PeiCoreVolume {
  std::string where;                    // as PeiVolume::where
  std::optional<uint64_t> imageOffset;  // when it lies in the image as it is
  uint64_t size;
};

// What checking every container of an image found, one line each naming where it lies.
struct ImageCheck {
  std::vector<std::string> damage;
  // Sections whose data is not decoded here (EFI-standard compression, a GUID-defined encoding
  // other than LZMA and CRC32): what they hold is neither checked nor rewritten.
  std::vector<std::string> unchecked;
  // Top volumes of another file system than FFS v2 (an FFS v3 volume, a variable store): not
  // looked into.
  std::vector<std::string> skipped;
  // Every undamaged volume holding a PEI core file, in image order and depth first.
  std::vector<PeiCoreVolume> peiCores;
};

// Checks every container of image, not only those on the way to the PEI volume: each volume's
// length inside the image and its signature, each FFS volume with its files (ParseVolume),
// their sections: volume-image sections with the volumes in them, GUID-defined sections (data
// offset past the header and inside the section; LZMA data decoded, a CRC-32 matching its
// data), compression sections (a known type; not compressed: no more bytes claimed than held),
// and the sections inside those. The inside of a damaged container is not looked at. Throws
// FormatError when a bound above is hit.
ImageCheck CheckImage(const std::vector<uint8_t>& image);

// Returns the address of volume's first byte when its images run (see PeiVolume::runAddress);
// where names the volume in messages. Throws FormatError when it holds no PE32 or TE image or
// its images disagree.
uint32_t VolumeRunAddress(const std::vector<uint8_t>& volume, const std::string& where);

// A PEIM to insert: its TE image and how its file is built; label names it in messages.
struct PeimInput {
  std::string label;
  TeImage te;
  PeimFileOptions file;
};

// Compressed data written anew because the volume inside it changed.
struct Recompression {
  std::string where;  // the LZMA section, as in PeiVolume::where
  uint64_t oldSize;   // of the compressed data, header included
  uint64_t newSize;
  uint8_t properties;
  uint32_t dictionarySize;
};

// Damage found in a container the insertion would leave as it is.
class DamageError : public FormatError {
 public:
  using FormatError::FormatError;
};

struct InsertOptions {
  // Accept damage in containers the insertion does not rewrite (see InsertPeims) with a warning.
  bool acceptDamage = false;
};

struct InsertResult {
  std::vector<uint8_t> image;               // the whole new image, the same size as the input
  PeiVolume volume;                         // the PEI volume as read back from image
  uint64_t freeBefore;                      // erased bytes at the volume's end before the insertion
  uint64_t freeAfter;                       // and after it
  std::vector<uint64_t> fileOffsets;        // of each inserted file in the volume, in input order
  std::vector<Recompression> recompressed;  // innermost first
  std::vector<std::string> warnings;        // damage accepted, one line each
  std::vector<std::string> unchecked;       // as ImageCheck::unchecked
};

// Returns image with one PEIM file per input (BuildPeimFile) placed in the free space of its
// PEI volume (else in the space of its first pad file that holds them all, the rest of that
// space a pad file again), in order, each with its data at its alignment and its TE rebased to run
// in place at volume.runAddress plus its offset. Every container on the way is rewritten outward:
// LZMA data encoded anew with its original properties and dictionary size, CRC-32s, sizes and
// checksums renewed. A container whose size changes must be the last in its own container (a
// section's padding after it is dropped). The result is read back with FindPeiVolume and
// ParseVolume before it is returned. Every other container of the image is checked too
// (CheckImage): damage there is refused, or with options.acceptDamage returned as warnings.
// Throws DamageError for damage there, FormatError naming the fault otherwise (a name already
// in the volume, a volume whose declared alignment is less than a file's, no room, and the
// faults of FindPeiVolume).
InsertResult InsertPeims(const std::vector<uint8_t>& image, const std::vector<PeimInput>& peims,
                         const InsertOptions& options = {});

struct ReplaceResult {
  std::vector<uint8_t> image;               // the whole new image, the same size as the input
  std::string where;                        // the volume, as PeiVolume::where
  std::vector<uint8_t> volume;              // as read back from image
  uint32_t runAddress;                      // where the volume runs (VolumeRunAddress)
  FfsFile old;                              // the file replaced, as it was (Offset: in the volume)
  uint64_t fileOffset;                      // of the new file in the volume
  std::vector<Recompression> recompressed;  // innermost first
  std::vector<std::string> warnings;        // damage accepted, one line each
  std::vector<std::string> unchecked;       // as ImageCheck::unchecked
};

// Returns image with the PEIM file named peim.file.fileName replaced by the one built from peim
// (BuildPeimFile), its TE rebased to run in place where it lands: in the old file's place when
// it fits there (the rest a pad file; the dispatch order kept), else where InsertPeims would
// put it, the old file's place then a pad file (or free space when it was the last). The
// volume is the first holding a valid file of that name (FindFile, in Edit.h); the checks are
// the insertion's: a PEI core there built for IA-32, the declared alignment, damage elsewhere
// (DamageError unless options.acceptDamage), the image read back. Throws FormatError naming the
// fault: no such file, one of another type than a PEIM file, no room, and the faults above.
ReplaceResult ReplacePeim(const std::vector<uint8_t>& image, const PeimInput& peim,
                          const InsertOptions& options = {});

}  // namespace image
