// Prints the module's footprint as measured on the built image: the TE size and its split,
// the peak stack against its floor, instructions for the default board and the worst case,
// and the emulator's boots per second with one reused engine. It judges nothing.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/Board.h"
#include "emu/Scenario.h"
#include "image/Te.h"

namespace {

// The two 900-byte "Setup" buffers that are alive together.
constexpr uint32_t kStackFloor = 2 * 900;

void Row(const char* name, const std::string& value, const char* note = "") {
  std::printf("  %-44s %14s  %s\n", name, value.c_str(), note);
}

std::string Count(uint64_t value) { return std::to_string(value); }

void PrintImage(const image::TeImage& te) {
  const image::SectionHeader& first = te.Sections().front();
  uint32_t headers = te.FileOffset(first.VirtualAddress);
  std::printf("image\n");
  Row("TE image", Count(te.Size()) + " B");
  Row("  headers (TE header, section headers, padding)", Count(headers) + " B");
  for (const image::SectionHeader& section : te.Sections()) {
    std::string name(section.Name, strnlen(section.Name, sizeof section.Name));
    std::string label = "  " + name + " (raw " + Count(section.SizeOfRawData) + " B)";
    Row(label.c_str(), Count(section.VirtualSize) + " B");
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: footprint IMAGE.te SCENARIO_DIR\n");
    return 2;
  }
  try {
    image::TeImage te = image::TeImage::Parse(image::ReadFile(argv[1]));
    std::string scenarios = argv[2];
    nlohmann::json defaultBoard = LoadScenario(scenarios + "/default.json");
    nlohmann::json everyPath = LoadScenario(scenarios + "/every-path.json");
    emu::Board board;

    PrintImage(te);

    emu::Report normal = BootOnce(board, te, defaultBoard);
    emu::Report busy = BootOnce(board, te, everyPath);
    emu::Report worst = BootOnce(board, te, WorstCase(everyPath));
    std::printf("stack\n");
    Row("peak depth, default board", Count(normal.metrics.stackPeak) + " B");
    Row("peak depth, every-path board", Count(busy.metrics.stackPeak) + " B");
    Row("floor (two 900-byte setup buffers)", Count(kStackFloor) + " B");
    std::printf("instructions executed in the image\n");
    Row("default board, outside the stall's polling", Count(normal.metrics.instructionsOutsidePoll));
    Row("default board, in all", Count(normal.metrics.instructions));
    Row("every-path board, in all", Count(busy.metrics.instructions));
    Row("worst case (750 TPM waits), outside polling", Count(worst.metrics.instructionsOutsidePoll));
    Row("worst case, in all", Count(worst.metrics.instructions));
    Row("worst case, timer reads", Count(worst.metrics.timerReads));
    Row("worst case, virtual time", Count(worst.metrics.virtualUs) + " us");

    emu::Scenario scenario = emu::ParseScenario(defaultBoard);
    auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    uint64_t boots = 0;
    while (elapsed.count() < 2.0) {
      board.Boot(te, scenario);
      boots++;
      elapsed = std::chrono::steady_clock::now() - start;
    }
    std::printf("emulator\n");
    Row("boots per second, default board, one reused engine",
        Count(static_cast<uint64_t>(boots / elapsed.count())));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "footprint: %s\n", error.what());
    return 2;
  }
}
