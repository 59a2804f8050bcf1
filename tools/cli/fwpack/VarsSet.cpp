// fwpack vars set: a copy of a variable store with a variable set, the records it superseded
// and the store after.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "Options.h"
#include "Print.h"
#include "image/Hex.h"
#include "image/StoreFile.h"

namespace fwpack {

namespace {

using image::Hex;

struct VarsSetOptions {
  std::string store;
  std::string output;
  image::VariableSetting setting;
};

int RunVarsSet(const VarsSetOptions& options) {
  const image::SetVariableResult result =
      image::SetVariableInFile(options.store, options.setting, options.output);
  const image::StoredVariable& added = result.store.records.back();
  std::printf("appended at %s: ", Hex(added.offset).c_str());
  PrintVariable(added);
  for (uint64_t offset : result.supersededOffsets) {
    std::printf("superseded the record at %s\n", Hex(offset).c_str());
  }
  PrintStore(result.store);
  std::printf("wrote %s (%s bytes)\n", options.output.c_str(), Hex(result.bytes.size()).c_str());
  return 0;
}

}  // namespace

void AddVarsSetCommand(CLI::App& vars, Run& run) {
  auto options = std::make_shared<VarsSetOptions>();
  image::VariableSetting& setting = options->setting;
  CLI::App* set = vars.add_subcommand(
      "set",
      "Write a copy of the store with the variable appended in the store's own layout, an earlier "
      "live record of the same name and GUID marked superseded; the input is left as it is");
  set->add_option("store", options->store, "Variable store or firmware image")->required();
  set->add_option("-o,--output", options->output, "Store to write")->required();
  set->add_option("--name", setting.variable.name, "Variable name (printable ASCII)")->required();
  set->add_option("--guid", setting.guid, "Vendor GUID")->required();
  cli::AddNumberOption(*set, "--attributes", setting.variable.attributes,
                       "Attributes, with non-volatile (0x01); 0x07: non-volatile, boot service, "
                       "runtime")
      ->required();
  CLI::Option* file = set->add_option("--data-file", setting.dataFile, "File holding the data");
  CLI::Option* hex = set->add_option("--hex", setting.hex, "The data as hex digits (0a1b2c...)");
  file->excludes(hex);
  set->callback([&run, options, file, hex] {
    if (file->count() + hex->count() != 1) {
      throw CLI::RequiredError("--data-file or --hex");
    }
    run = [options] { return RunVarsSet(*options); };
  });
}

}  // namespace fwpack
