// peirun diff IMAGE [IMAGE2] [--scenario FILE [--scenario FILE2] | --scenarios DIR]
// [--base ADDRESS]: two runs compared, for each pair of scenarios, with the inputs in which
// the scenarios differ.
#include "emu/analysis/Diff.h"

#include <iostream>

#include "Commands.h"
#include "ExitStatus.h"
#include "Options.h"

namespace peirun {

void DiffCommand::Declare(CLI::App& parent) {
  // The pointer is kept because main asks it whether this subcommand was parsed.
  app = parent.add_subcommand("diff",
                              "Compare two runs: two images on one scenario (or on every "
                              "scenario of a folder), or one image on two scenarios");
  app->add_option("IMAGE", image, "The image (the first run's)")->required();
  app->add_option("IMAGE2", image2, "A second image, booted on the same scenario");
  // Each --scenario takes a single value, so in "--scenario a.json b.bin" the second word stays a
  // positional argument instead of being read as another scenario.
  app->add_option("--scenario", scenarios, "A scenario for both images, or two for one image")
      ->allow_extra_args(false);
  app->add_option("--scenarios", folder,
                  "Compare the two images on every *.json scenario of this folder");
  AddBase(*app, base);
}

int DiffCommand::Run() {
  const size_t images = image2.empty() ? 1 : 2;
  const std::vector<emu::RunPair> pairs = emu::PlanRuns(images, scenarios, folder);
  const emu::Module a = emu::LoadModule(image, base, std::nullopt, std::cerr);
  const std::optional<emu::Module> second =
      images == 2 ? std::optional(emu::LoadModule(image2, base, std::nullopt, std::cerr))
                  : std::nullopt;
  const emu::Module& b = second ? *second : a;
  // An engine for each image, which keeps it placed, and its code translated, across the boards.
  emu::Board boardA, boardB;
  bool differ = false;
  for (const emu::RunPair& pair : pairs) {
    const emu::Scenario sa = emu::ScenarioFor(a, pair.scenarioA, base.has_value());
    const emu::Scenario sb = emu::ScenarioFor(b, pair.scenarioB, base.has_value());
    const emu::Report left = emu::BootModule(boardA, a, sa);
    const emu::Report right = emu::BootModule(boardB, b, sb);
    emu::RunDifference d = emu::CompareRuns(left, right);
    d.inputs = emu::ScenarioDifferences(sa, sb);
    std::cout << emu::FormatDifference(emu::RunPairName(pair, images), left, right, d);
    differ = differ || !d.Same();
  }
  return differ ? cli::kExitViolation : cli::kExitOk;
}

}  // namespace peirun
