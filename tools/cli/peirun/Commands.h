// peirun's commands: each declares its options on the command line and runs over the emulator
// library. The default command boots an image; explain and diff are subcommands.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/boot/Module.h"
#include "emu/debug/GdbStub.h"

namespace peirun {

// What a command that boots one image is given.
struct ImageOptions {
  std::string image;
  std::string scenario;
  std::optional<std::string> elf;
  std::optional<uint32_t> base;
  bool json = false;
  bool fullTrace = false;
};

// The module of `o` and its scenario, placed; `refusal` is set to what a message about an
// address the board refuses starts with.
struct Prepared {
  emu::Module module;
  emu::Scenario scenario;
  emu::Placement placement;
};
Prepared Prepare(const ImageOptions& o, std::string& refusal);

// The options each command that takes them declares alike.
CLI::Option* AddImage(CLI::App& app, std::string& image);
void AddBase(CLI::App& app, std::optional<uint32_t>& base);
void AddElf(CLI::App& app, std::optional<std::string>& elf);

// --print-scenario: prints the effective scenario and boots nothing.
struct PrintScenario {
  bool given = false;
  void Declare(CLI::App& app);
  int Run(const std::string& scenarioPath) const;
};

// A boot of the image: its module and scenario, its board and its report.
struct Booted {
  Prepared prepared;
  std::unique_ptr<emu::Board> board;
  emu::Report report;
};

// peirun IMAGE: one boot, its report readable or as JSON, under gdb or counting coverage.
struct BootCommand {
  ImageOptions o;
  PrintScenario printScenario;
  std::optional<emu::GdbEndpoint> gdb;
  std::string coverage;
  void Declare(CLI::App& app);
  // The boot both image commands start with.
  Booted Boot(std::string& refusal);
  int Print(const Booted& booted) const;
};

// peirun explain IMAGE: the boot, then where each policy byte came from. Its options are the
// default command's, given after the word explain.
struct ExplainCommand {
  explicit ExplainCommand(ImageOptions& options) : o(options) {}
  ImageOptions& o;
  CLI::App* app = nullptr;
  void Declare(CLI::App& parent);
  int Print(Booted& booted) const;
};

// peirun diff: two runs compared.
struct DiffCommand {
  std::string image;
  std::string image2;  // "": one image on two scenarios
  std::vector<std::string> scenarios;
  std::string folder;
  std::optional<uint32_t> base;
  CLI::App* app = nullptr;
  void Declare(CLI::App& parent);
  int Run();
};

}  // namespace peirun
