// fwpack vars list: a variable store and its live variables.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "Print.h"
#include "image/StoreFile.h"

namespace fwpack {

namespace {

struct VarsListOptions {
  std::string store;
};

// The store, then each live variable in store order, then the counts.
int RunVarsList(const VarsListOptions& options) {
  const image::VariableStore store = image::ReadVariableStoreFile(options.store);
  PrintStore(store);
  size_t live = 0;
  for (const image::StoredVariable& v : store.records) {
    if (!v.Live()) continue;
    PrintVariable(v);
    ++live;
  }
  std::printf("%zu live variables, %zu other records\n", live, store.records.size() - live);
  return 0;
}

}  // namespace

void AddVarsListCommand(CLI::App& vars, Run& run) {
  auto options = std::make_shared<VarsListOptions>();
  CLI::App* list = vars.add_subcommand(
      "list", "Print the store, then name, GUID, attributes and size of each live variable");
  list->add_option("store", options->store, "Variable store or firmware image")->required();
  RunOnParse(*list, run, options, RunVarsList);
}

}  // namespace fwpack
