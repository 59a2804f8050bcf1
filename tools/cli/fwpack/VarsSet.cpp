// fwpack vars set: a copy of a variable store with variables set, the records it superseded
// and the store after.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Commands.h"
#include "Options.h"
#include "Print.h"
#include "image/Hex.h"
#include "image/StoreFile.h"

namespace fwpack {

namespace {

using image::Hex;
using Step = std::function<void(image::VariableSettings&)>;

// Parsing turns each variable option into a step and stores it here; RunVarsSet later replays the
// steps into one VariableSettings. Two phases are needed because the meaning of --guid,
// --attributes, --at, --data-file and --hex depends on the --name before them, so their order
// across different options has to survive parsing.
struct VarsSetOptions {
  std::string store;
  std::string output;
  // The variables' options in command-line order, gathered when the command runs so that a
  // misplaced one is reported as bad input.
  std::vector<Step> steps;
  // Not part of the steps: --force writes straight into it, so it holds for the whole run wherever
  // it stands on the command line.
  image::SetVariableOptions set;
};

int RunVarsSet(const VarsSetOptions& options) {
  image::VariableSettings settings;
  // The replay must keep command-line order, since an AddName starts the variable that the steps
  // after it describe.
  for (const auto& step : options.steps) step(settings);
  const image::SetVariableResult result =
      image::SetVariablesInFile(options.store, settings.Variables(), options.output, options.set);
  // The appended records are the last ones in the store, so their count gives the index of the
  // first. With 12 records of which 2 were appended, first is 10 and the loop prints records 10
  // and 11; with none appended, first equals the size and nothing is printed.
  const size_t first = result.store.records.size() - result.appendedOffsets.size();
  for (size_t i = first; i < result.store.records.size(); ++i) {
    std::printf("appended at %s: ", Hex(result.store.records[i].offset).c_str());
    PrintVariable(result.store.records[i]);
  }
  for (uint64_t offset : result.supersededOffsets) {
    std::printf("superseded the record at %s\n", Hex(offset).c_str());
  }
  PrintStore(result.store);
  std::printf("wrote %s (%s bytes)\n", options.output.c_str(), Hex(result.bytes.size()).c_str());
  return 0;
}

// Adds a repeatable option whose every occurrence adds, in order, the step read makes of its
// text (a number is read there, while the command line is parsed).
CLI::Option* AddStepOption(CLI::App& set, VarsSetOptions& options, const std::string& name,
                           const std::string& description,
                           std::function<Step(const std::string&)> read) {
  // trigger_on_parse makes CLI11 call the function at each occurrence, as it is met. Otherwise
  // callbacks run option by option after parsing, and "--name A --guid X --name B --guid Y" would
  // lose its interleaving. The lambda holds options by reference, so the struct must stay alive
  // until parsing ends, while read is copied because the parameter is gone by then.
  return set
      .add_option_function<std::string>(
          name, [&options, read](const std::string& text) { options.steps.push_back(read(text)); },
          description)
      ->trigger_on_parse();
}

}  // namespace

void AddVarsSetCommand(CLI::App& vars, Run& run) {
  // Both the parse callbacks and the later run use this one struct, so it is shared rather than
  // local to this function.
  auto options = std::make_shared<VarsSetOptions>();
  CLI::App* set = vars.add_subcommand(
      "set",
      "Write a copy of the store with each variable appended in the store's own layout, earlier "
      "live records of its name and GUID marked superseded; the input is left as it is");
  set->add_option("store", options->store, "Variable store or firmware image")->required();
  set->add_option("-o,--output", options->output, "Store to write")->required();
  // The step captures a copy of the text, because it runs only after parsing, when the string
  // behind the reference may no longer exist.
  AddStepOption(*set, *options, "--name",
                "Variable name (printable ASCII); starts a variable, which the options up to the "
                "next --name describe",
                [](const std::string& t) -> Step { return [t](auto& s) { s.AddName(t); }; });
  AddStepOption(*set, *options, "--guid", "Vendor GUID",
                [](const std::string& t) -> Step { return [t](auto& s) { s.AddGuid(t); }; });
  AddStepOption(*set, *options, "--attributes",
                "Attributes, with non-volatile (0x01); 0x07: non-volatile, boot service, runtime; "
                "by default those the variable has",
                [](const std::string& t) -> Step {
                  // ParseNumber is limited to 0 through 0xFFFFFFFF, so the cast to 32 bits drops
                  // nothing. It stands outside the returned step so that the number is read during
                  // parsing, not at replay.
                  const auto a = static_cast<uint32_t>(
                      cli::ParseNumber("--attributes", t, 0, std::numeric_limits<uint32_t>::max()));
                  return [a](auto& s) { s.AddAttributes(a); };
                })
      ->type_name("NUMBER");
  AddStepOption(*set, *options, "--at",
                "Offset in the variable's data at which the bytes given next replace its own",
                [](const std::string& t) -> Step {
                  // Limited to the 32-bit range like --attributes, but kept as the 64-bit value
                  // that ParseNumber returned.
                  const uint64_t at =
                      cli::ParseNumber("--at", t, 0, std::numeric_limits<uint32_t>::max());
                  return [at](auto& s) { s.AddAt(at); };
                })
      ->type_name("NUMBER");
  AddStepOption(*set, *options, "--data-file", "File holding the data, or the bytes after --at",
                [](const std::string& t) -> Step {
                  // The path goes in the first of the two fields and the hex digits of --hex in
                  // the second, so both options share AddData. The option's name is passed along
                  // to tell them apart.
                  return [t](auto& s) { s.AddData("--data-file", {t, ""}); };
                });
  AddStepOption(
      *set, *options, "--hex", "The data as hex digits (0a1b2c...), or the bytes after --at",
      [](const std::string& t) -> Step { return [t](auto& s) {
                                           s.AddData("--hex", {"", t});
                                         }; });
  set->add_flag("--force", options->set.force,
                "Append even when less free space than the firmware needs to boot stays");
  RunOnParse(*set, run, options, RunVarsSet);
}

}  // namespace fwpack
