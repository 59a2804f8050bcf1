// fwpack vars list: a variable store, the variables it holds, and what is wrong with it.
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "ExitStatus.h"
#include "Print.h"
#include "image/StoreFile.h"

namespace fwpack {

namespace {

struct VarsListOptions {
  std::string store;
};

// The store, then each variable the firmware returns in store order, then the counts; then
// each fault on stderr (exit 2: a firmware reading the store finds other variables than listed,
// or boots it otherwise) and any other reason vars set refuses the store.
int RunVarsList(const VarsListOptions& options) {
  const image::ListedStore listed = image::ReadVariableStoreFile(options.store);
  const image::VariableStore& store = listed.store;
  PrintStore(store);
  const std::vector<size_t> returned = image::ReturnedRecords(store);
  size_t live = 0;
  for (size_t i : returned) {
    PrintVariable(store.records[i]);
    live += store.records[i].Live();
  }
  std::printf("%zu live variables, %zu in deleted transition, %zu other records\n", live,
              returned.size() - live, store.records.size() - returned.size());
  for (size_t i = store.faults.size(); i < listed.refusals.size(); ++i) {
    std::printf("vars set refuses this store: %s\n", listed.refusals[i].c_str());
  }
  for (const std::string& fault : store.faults) {
    std::fprintf(stderr, "fwpack vars list: %s: %s\n", options.store.c_str(), fault.c_str());
  }
  return store.faults.empty() ? cli::kExitOk : cli::kExitBadInput;
}

}  // namespace

void AddVarsListCommand(CLI::App& vars, Run& run) {
  auto options = std::make_shared<VarsListOptions>();
  CLI::App* list = vars.add_subcommand(
      "list",
      "Print the store, then name, GUID, attributes and size of each variable the firmware "
      "returns, then what is wrong with the store");
  list->add_option("store", options->store, "Variable store or firmware image")->required();
  RunOnParse(*list, run, options, RunVarsList);
}

}  // namespace fwpack
