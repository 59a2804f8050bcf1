// fwpack vars: the command that holds list and set, over a variable store or a firmware image
// that holds one.
#include "Commands.h"

namespace fwpack {

void AddVarsCommand(CLI::App& app, Run& run) {
  CLI::App* vars = app.add_subcommand(
      "vars",
      "List or set the variables of a variable store (a store file, or a firmware image "
      "that holds one)");
  vars->require_subcommand(1);
  AddVarsListCommand(*vars, run);
  AddVarsSetCommand(*vars, run);
}

}  // namespace fwpack
