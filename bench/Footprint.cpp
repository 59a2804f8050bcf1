// Prints the module's footprint as measured on the built image: the TE size and its split
// (the TE image has one section for code and read-only data, so how much of it is which
// comes from the linked ELF), the peak stack against its floor, instructions for the default
// board and the worst case, the emulator's boots per second with one reused engine on the
// default and the every-path board, without and with coverage, how much collecting line and
// branch coverage slows a boot, how long explaining the default board takes, and peirun's
// start-up with the module's ELF beside the image against without it; given the folder
// scripts/edk2-package writes, the module as EDK2 built it from the package's sources beside
// ours. It judges nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/analysis/Explain.h"
#include "emu/boot/Board.h"
#include "emu/coverage/Coverage.h"
#include "emu/scenario/Read.h"
#include "emu/scenario/Scenario.h"
#include "image/Elf32.h"
#include "image/Te.h"

namespace {

// The two 900-byte "Setup" buffers that are alive together.
constexpr uint32_t kStackFloor = 2 * 900;

void Row(const char* name, const std::string& value, const char* note = "") {
  std::printf("  %-52s %14s  %s\n", name, value.c_str(), note);
}

std::string Count(uint64_t value) { return std::to_string(value); }

// Adds a section's name to a comma-separated list.
void AddName(std::string& names, const std::string& name) {
  names += (names.empty() ? "" : ", ") + name;
}

// Prints the TE size split into headers, code, read-only data, relocations and padding; the
// code and data sizes are those of the ELF's allocated sections the image was made from.
void PrintImage(const image::TeImage& te, const std::vector<image::elf::AllocatedSection>& elf) {
  const uint64_t headers = te.FileOffset(te.Sections().front().VirtualAddress);
  uint64_t code = 0, data = 0;
  std::string codeNames, dataNames;
  for (const image::elf::AllocatedSection& section : elf) {
    (section.code ? code : data) += section.size;
    AddName(section.code ? codeNames : dataNames, section.name);
  }
  const uint64_t relocations = te.Header().BaseRelocationSize;
  const uint64_t accounted = headers + code + data + relocations;
  if (accounted > te.Size()) {
    throw std::runtime_error(
        "the ELF's sections do not fit the TE image: is it the one the image was made from?");
  }
  std::printf("image\n");
  Row("TE image", Count(te.Size()) + " B");
  Row("  headers (TE header, section headers, padding)", Count(headers) + " B");
  Row(("  code (" + codeNames + ")").c_str(), Count(code) + " B");
  Row(("  read-only data (" + dataNames + ")").c_str(), Count(data) + " B");
  Row(("  relocations (" + Count(te.HighLowSites().size()) + " sites)").c_str(),
      Count(relocations) + " B");
  Row("  padding (between and after them)", Count(te.Size() - accounted) + " B");
}

emu::Report BootOnce(emu::Board& board, const image::TeImage& te, const nlohmann::json& scenario) {
  return board.Boot(te, emu::ParseScenario(scenario));
}

nlohmann::json LoadScenario(const std::string& path) {
  std::vector<uint8_t> text = image::ReadFile(path);
  return nlohmann::json::parse(text.begin(), text.end());
}

// The worst case: the board on which every optional path runs (both "Setup" buffers alive),
// with a TPM that never reports a valid state, so the SMX check waits 750 times on a timer
// at its real rate.
nlohmann::json WorstCase(nlohmann::json everyPath) {
  everyPath["tpm_access"] = {0};
  everyPath["acpi_timer"] = {{"start", 0}, {"ticks_per_read", 3}};
  return everyPath;
}

// Boots per second on one reused engine, over about `seconds` of boots.
double BootsPerSecond(emu::Board& board, const image::TeImage& te, const emu::Scenario& scenario,
                      double seconds) {
  auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed{};
  uint64_t boots = 0;
  while (elapsed.count() < seconds) {
    board.Boot(te, scenario);
    boots++;
    elapsed = std::chrono::steady_clock::now() - start;
  }
  return boots / elapsed.count();
}

std::string Factor(double slow, double fast) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", fast / slow);
  return text;
}

// One run of peirun IMAGE --scenario SCENARIO, its report thrown away: seconds, wall clock.
double PeirunSeconds(const std::string& image, const std::string& scenario) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {PEIRUN_PATH, image, "--scenario", scenario};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int status = 0;
  const bool ran = posix_spawn(&pid, PEIRUN_PATH, &actions, nullptr, argv.data(), environ) == 0 &&
                   waitpid(pid, &status, 0) == pid;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("peirun " + image + " did not boot the default board");
  return elapsed.count();
}

// The median of `runs` runs of each, taken in turns so that both see the same machine.
std::pair<double, double> MedianPeirunSeconds(const std::string& a, const std::string& b,
                                              const std::string& scenario, int runs) {
  std::vector<double> first, second;
  for (int i = 0; i < runs; ++i) {
    first.push_back(PeirunSeconds(a, scenario));
    second.push_back(PeirunSeconds(b, scenario));
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  return {median(first), median(second)};
}

// peirun's start-up and boot on the default board: the image beside its ELF (the report
// gives every effect its source line) against a copy of it alone in a folder.
void PrintStartUp(const std::string& image, const std::string& scenario) {
  namespace fs = std::filesystem;
  const fs::path alone = image::MakeTemporaryFolder("footprint");
  const fs::path copy = alone / fs::path(image).filename();
  fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
  const auto [withElf, without] = MedianPeirunSeconds(image, copy.string(), scenario, 41);
  fs::remove_all(alone);
  std::printf("peirun\n");
  Row("one run, default board, the ELF beside the image", Count(static_cast<uint64_t>(withElf * 1e6)) + " us");
  Row("one run, default board, no ELF", Count(static_cast<uint64_t>(without * 1e6)) + " us");
  Row("start-up with the ELF", Factor(without, withElf), "(time with / without; median of 41)");
}

// The module as EDK2 built it from the package's sources (scripts/edk2-package: one folder per
// release and toolchain, listed in its "built" file) beside ours: image size, instructions and
// peak stack depth on the default and the every-path board, each image booted at its linked
// address as peirun boots a TE image.
void PrintSourceBuilds(emu::Board& board, const std::string& ours, const std::string& builds,
                       const nlohmann::json& defaultBoard, const nlohmann::json& everyPath) {
  std::vector<std::pair<std::string, std::string>> images = {{"ours (CMake, GCC)", ours}};
  std::ifstream list(builds + "/built");
  for (std::string version, toolchain; list >> version >> toolchain;) {
    images.push_back({"EDK2 " + version + " " + toolchain,
                      builds + "/" + version + "/" + toolchain + "/MemoryInitPolicyPei.te"});
  }
  std::printf("the module built by EDK2 from the package's sources (scripts/edk2-package)\n");
  if (images.size() == 1) std::printf("  none built in %s\n", builds.c_str());
  std::printf("  %-36s %8s %12s %12s %10s %10s\n", "build", "TE size", "instr dflt",
              "instr every", "stack dflt", "stack every");
  for (const auto& [name, path] : images) {
    const image::TeImage te = image::TeImage::Parse(image::ReadFile(path));
    emu::Scenario normal = emu::ParseScenario(defaultBoard);
    emu::Scenario busy = emu::ParseScenario(everyPath);
    normal.loadAddress = busy.loadAddress = te.LinkedAddress();
    const emu::Report a = board.Boot(te, normal);
    const emu::Report b = board.Boot(te, busy);
    std::printf("  %-36s %8s %12s %12s %10s %10s\n", name.c_str(), Count(te.Size()).c_str(),
                Count(a.metrics.instructions).c_str(), Count(b.metrics.instructions).c_str(),
                Count(a.metrics.stackPeak).c_str(), Count(b.metrics.stackPeak).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: footprint IMAGE.te IMAGE.elf SCENARIO_DIR [EDK2_PACKAGE_BUILDS]\n");
    return 2;
  }
  try {
    image::TeImage te = image::TeImage::Parse(image::ReadFile(argv[1]));
    std::vector<image::elf::AllocatedSection> elf =
        image::elf::AllocatedSections(image::ReadFile(argv[2]));
    std::string scenarios = argv[3];
    nlohmann::json defaultBoard = LoadScenario(scenarios + "/default.json");
    nlohmann::json everyPath = LoadScenario(scenarios + "/every-path.json");
    emu::Board board;

    PrintImage(te, elf);

    emu::Report normal = BootOnce(board, te, defaultBoard);
    emu::Report busy = BootOnce(board, te, everyPath);
    emu::Report worst = BootOnce(board, te, WorstCase(everyPath));
    std::printf("stack\n");
    Row("peak depth, default board", Count(normal.metrics.stackPeak) + " B");
    Row("peak depth, every-path board", Count(busy.metrics.stackPeak) + " B");
    Row("floor (two 900-byte setup buffers)", Count(kStackFloor) + " B");
    std::printf("instructions executed in the image\n");
    Row("default board, outside the stall's polling",
        Count(normal.metrics.instructionsOutsidePoll));
    Row("default board, in all", Count(normal.metrics.instructions));
    Row("every-path board, in all", Count(busy.metrics.instructions));
    Row("worst case (750 TPM waits), outside polling",
        Count(worst.metrics.instructionsOutsidePoll));
    Row("worst case, in all", Count(worst.metrics.instructions));
    Row("worst case, timer reads", Count(worst.metrics.timerReads));
    Row("worst case, virtual time", Count(worst.metrics.virtualUs) + " us");

    emu::Scenario scenario = emu::ParseScenario(defaultBoard);
    emu::Scenario busyScenario = emu::ParseScenario(everyPath);
    emu::Scenario worstScenario = emu::ParseScenario(WorstCase(everyPath));
    const double plain = BootsPerSecond(board, te, scenario, 2.0);
    const double plainBusy = BootsPerSecond(board, te, busyScenario, 2.0);
    const double plainWorst = BootsPerSecond(board, te, worstScenario, 1.0);
    emu::Coverage coverage(argv[2]);
    board.SetObserver(&coverage);
    const double covered = BootsPerSecond(board, te, scenario, 2.0);
    const double coveredBusy = BootsPerSecond(board, te, busyScenario, 2.0);
    const double coveredWorst = BootsPerSecond(board, te, worstScenario, 1.0);
    board.SetObserver(nullptr);
    std::printf("emulator\n");
    Row("boots per second, default board, one reused engine", Count(static_cast<uint64_t>(plain)));
    Row("  with line and branch coverage collected", Count(static_cast<uint64_t>(covered)));
    Row("boots per second, every-path board, one reused engine",
        Count(static_cast<uint64_t>(plainBusy)));
    Row("  with line and branch coverage collected", Count(static_cast<uint64_t>(coveredBusy)));
    Row("coverage slowdown, default board", Factor(covered, plain), "(boot time with / without)");
    Row("coverage slowdown, worst case", Factor(coveredWorst, plainWorst));

    // `peirun explain`: the first boot, the one that watches the variable reads, then one boot
    // per change of an input.
    const auto start = std::chrono::steady_clock::now();
    const emu::Report first = board.Boot(te, scenario);
    const emu::Provenance from = emu::Explain(board, te, scenario, first);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    Row("explain, default board: boots", Count(from.boots + 2));
    Row("explain, default board: seconds", std::to_string(elapsed.count()));

    PrintStartUp(argv[1], scenarios + "/default.json");
    if (argc == 5) PrintSourceBuilds(board, argv[1], argv[4], defaultBoard, everyPath);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "footprint: %s\n", error.what());
    return 2;
  }
}
