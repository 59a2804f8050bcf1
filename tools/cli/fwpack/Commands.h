// fwpack's commands, each adding itself to the command line it is given; the one the command
// line selects sets `run`, which main calls once parsing is done.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>

namespace fwpack {

using Run = std::function<int()>;

// Makes command, once its options are parsed, set run to runCommand over them.
template <typename Options>
void RunOnParse(CLI::App& command, Run& run, std::shared_ptr<Options> options,
                int (*runCommand)(const Options&)) {
  command.callback([&run, options, runCommand] {
    run = [options, runCommand] { return runCommand(*options); };
  });
}

void AddTeCommand(CLI::App& app, Run& run);
void AddPe32Command(CLI::App& app, Run& run);
void AddRebaseCommand(CLI::App& app, Run& run);
void AddFfsCommand(CLI::App& app, Run& run);
void AddFvCommand(CLI::App& app, Run& run);
void AddInsertCommand(CLI::App& app, Run& run);
void AddCoresCommand(CLI::App& app, Run& run);
void AddExtractCommand(CLI::App& app, Run& run);
void AddRemoveCommand(CLI::App& app, Run& run);
void AddReplaceCommand(CLI::App& app, Run& run);
void AddListCommand(CLI::App& app, Run& run);
void AddVarsCommand(CLI::App& app, Run& run);
void AddVarsListCommand(CLI::App& vars, Run& run);
void AddVarsSetCommand(CLI::App& vars, Run& run);

}  // namespace fwpack
