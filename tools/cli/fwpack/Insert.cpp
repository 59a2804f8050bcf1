// fwpack insert: PEIM files put into the PEI volume of a firmware image, and where the volume
// runs, each inserted file and each compressed section written anew.
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Print.h"
#include "image/Hex.h"
#include "image/Package.h"
#include "image/Volume.h"

namespace fwpack {

namespace {

using image::Hex;

// Inserts PEIM files into a firmware image and reports where they ended up. RunInsert passes the
// parsed options to image::InsertPeimFiles, which hands damage warnings to a callback and the rest
// back in its result. Warnings and notes go to stderr and the report to stdout, so the report can
// be captured alone. PrintVolume parses the resulting volume bytes again, so what it shows is read
// from the volume itself.
struct InsertOptions {
  std::string input;
  std::string output;
  std::vector<std::string> peims;
  image::InsertOptions insert;
};

// The volume, its free space before and after, and each file inserted with where it runs.
void PrintVolume(const image::InsertResult& result) {
  const image::PeiVolume& volume = result.volume;
  std::printf("PEI volume %s\n", volume.where.c_str());
  const image::FirmwareVolume fv = image::ParseVolume(volume.bytes);
  // The name is optional, and a volume without one gets no name line.
  if (fv.Name) std::printf("  name %s\n", image::GuidText(*fv.Name).c_str());
  std::printf("  runs at %s, size %s, free %s bytes before, %s after\n",
              Hex(volume.runAddress, 8).c_str(), Hex(volume.bytes.size()).c_str(),
              Hex(result.freeBefore).c_str(), Hex(result.freeAfter).c_str());
  // The offsets count from the volume's first byte, and the volume's size is passed as the bound
  // of each parse. Adding runAddress gives the printed address: offset 0x1000 in a volume running
  // at 0xFFE00000 shows as 0xFFE01000.
  for (uint64_t offset : result.fileOffsets) {
    const image::FfsFile file = image::ParseFfsFile(volume.bytes, offset, volume.bytes.size());
    PrintFileInVolume(volume.bytes, file, volume.runAddress);
  }
}

int RunInsert(const InsertOptions& options) {
  const image::InsertResult result =
      image::InsertPeimFiles(options.input, options.peims, options.insert, options.output,
                             WarnAccepted("insert", options.input));
  PrintNotes("insert", options.input, result.volume.notes);
  PrintNotes("insert", options.input, result.unchecked);
  PrintVolume(result);
  PrintRecompressed(result.recompressed);
  std::printf("wrote %s (%s bytes)\n", options.output.c_str(), Hex(result.image.size()).c_str());
  return 0;
}

}  // namespace

void AddInsertCommand(CLI::App& app, Run& run) {
  auto options = std::make_shared<InsertOptions>();
  CLI::App* insert = app.add_subcommand(
      "insert",
      "Put PEIM files into the PEI volume of a firmware image (also inside its LZMA-compressed "
      "sections), each TE image rebased to run where it lands; the input is left as it is");
  insert->add_option("input", options->input, "Firmware image")->required();
  insert->add_option("-o,--output", options->output, "New firmware image to write")->required();
  // With allow_extra_args(false) each --peim takes one value, where a vector option would
  // otherwise go on taking the words after it: in "--peim a.te bios.bin" the second word stays
  // free to be the input. The commas stay inside the string, since no delimiter is set here.
  insert
      ->add_option("--peim", options->peims,
                   "FILE[,guid=GUID][,name=NAME][,depex=variable-ppi|true|ppi:GUID]: a PEIM to "
                   "insert (repeatable, in volume order), from a TE image or a PEIM file; a "
                   "PEIM file keeps its name, dependency and version, a TE image gets guid " +
                       image::GuidText(image::kModuleFileGuid) +
                       ", name MemoryInitPolicyPei, depex variable-ppi; settings replace them")
      ->required()
      ->allow_extra_args(false);
  insert->add_flag("--accept-damage", options->insert.acceptDamage,
                   "Insert even when a container the insertion leaves as it is is damaged (a "
                   "checksum, a size, compressed data), with a warning naming each");
  RunOnParse(*insert, run, options, RunInsert);
}

}  // namespace fwpack
