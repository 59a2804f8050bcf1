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

// The worst case: the SMX check polls a TPM that never reports a valid state, 750 waits.
nlohmann::json WorstCase(nlohmann::json scenario) {
  scenario["cpuid"] = {{"eax", 0x000206A6}, {"ebx", 0}, {"ecx", 1 << 6}, {"edx", 0}};
  scenario["pci"].push_back(
      {{"bus", 0}, {"device", 31}, {"function", 0}, {"register", 0xA2}, {"width", 16}, {"value", 0x20}});
  scenario["cmos"] = {{{"offset", 0x3E}, {"value", 4}}};
  scenario["tpm_access"] = {0};
  scenario["acpi_timer"] = {{"start", 0}, {"ticks_per_read", 3}};
  return scenario;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: footprint IMAGE.te DEFAULT_SCENARIO.json\n");
    return 2;
  }
  try {
    image::TeImage te = image::TeImage::Parse(image::ReadFile(argv[1]));
    std::vector<uint8_t> text = image::ReadFile(argv[2]);
    nlohmann::json defaultBoard = nlohmann::json::parse(text.begin(), text.end());
    emu::Board board;

    PrintImage(te);

    emu::Report normal = BootOnce(board, te, defaultBoard);
    emu::Report worst = BootOnce(board, te, WorstCase(defaultBoard));
    std::printf("stack\n");
    Row("peak depth, default board", Count(normal.metrics.stackPeak) + " B");
    Row("floor (two 900-byte setup buffers)", Count(kStackFloor) + " B");
    Row("peak depth, worst case", Count(worst.metrics.stackPeak) + " B");
    std::printf("instructions executed in the image\n");
    Row("default board, outside the stall's polling", Count(normal.metrics.instructionsOutsidePoll));
    Row("default board, in all", Count(normal.metrics.instructions));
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
    Row("boots per second, one reused engine", Count(static_cast<uint64_t>(boots / elapsed.count())));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "footprint: %s\n", error.what());
    return 2;
  }
}
