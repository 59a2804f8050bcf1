// Which runs diff compares: the pairs of scenarios its images are booted on.
#include <algorithm>
#include <filesystem>

#include "emu/analysis/Diff.h"
#include "image/Error.h"

namespace emu {
namespace {

// The *.json files of a folder, in name order.
std::vector<std::string> ScenarioFiles(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty iteration instead of an
  // exception. The code is therefore tested before the empty list, or an unreadable folder would
  // be reported as one without scenarios.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.path().extension() == ".json") files.push_back(entry.path().string());
  if (error)
    throw image::FormatError(folder + ": cannot read the folder (" + error.message() + ")");
  if (files.empty()) throw image::FormatError(folder + ": no scenario (*.json) in the folder");
  // Directory order is unspecified; sorting makes the reports come out in the same order each
  // time.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::vector<RunPair> PlanRuns(size_t images, const std::vector<std::string>& scenarios,
                              const std::string& folder) {
  if (!folder.empty()) {
    if (images != 2 || !scenarios.empty())
      throw image::FormatError(
          "diff: --scenarios DIR compares two images (and takes no --scenario)");
    std::vector<RunPair> pairs;
    // Both sides get the same file, so the pair differs by its image.
    for (const std::string& f : ScenarioFiles(folder)) pairs.push_back({f, f});
    return pairs;
  }
  if (images == 2 && scenarios.size() <= 1) {
    // An empty name stands for no scenario, which RunPairName spells out.
    const std::string s = scenarios.empty() ? "" : scenarios[0];
    return {{s, s}};
  }
  if (images == 1 && scenarios.size() == 2) return {{scenarios[0], scenarios[1]}};
  // Reached by one image without exactly two scenarios, and by two images with more than one.
  throw image::FormatError(
      "diff: give two images (with at most one --scenario, or --scenarios DIR), "
      "or one image with two --scenario files");
}

std::string RunPairName(const RunPair& pair, size_t images) {
  const std::string a = pair.scenarioA.empty() ? "(no scenario)" : pair.scenarioA;
  // Two images share one scenario, so its name is enough.
  return images == 2 ? a : a + " vs " + pair.scenarioB;
}

}  // namespace emu
