// peirun: boots the module on the emulated board and reports what it did.
//   peirun IMAGE [--scenario FILE] [--base ADDRESS] [--elf FILE] [--json] [--full-trace]
//                [--gdb PORT] [--coverage FILE]
//   peirun --print-scenario [--scenario FILE]
//   peirun explain IMAGE [--scenario FILE] [--base ADDRESS] [--elf FILE] [--full-trace] [--json]
//   peirun diff IMAGE [IMAGE2] [--scenario FILE [--scenario FILE2] | --scenarios DIR] [--base
//   ADDRESS]
// IMAGE is a TE image, a PEIM file, a firmware volume or a whole firmware image. A TE image
// runs where it runs unrelocated (its ImageBase and StrippedSize), or at ADDRESS, or at the
// scenario's load_address; a volume or a file where its TE image runs unrelocated, or where
// it lies when ADDRESS says where it starts; an image where it lies (ADDRESS: where it
// starts), from inside compressed data where its volume's images say it runs. The module's ELF,
// beside the image or named by --elf, gives every event its function and source line.
// Exit status: 0 the module returned with no violation (diff: the runs do the same), 1 a
// violation ended or marked the run (diff: they differ), 2 bad usage, image or scenario
// (message on stderr naming the fault), 3 an internal error of the tool.
#include <exception>
#include <iostream>

#include "Commands.h"
#include "ExitStatus.h"
#include "Options.h"
#include "emu/board/Machine.h"
#include "image/Error.h"

int main(int argc, char** argv) {
  CLI::App app{"Boot the module on the emulated board and report what it did"};
  app.require_subcommand(0, 1);
  peirun::BootCommand boot;
  peirun::ExplainCommand explain(boot.o);
  peirun::DiffCommand diff;
  boot.Declare(app);
  explain.Declare(app);
  diff.Declare(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli::ReportParseError(app, e, "peirun");
  }

  std::string refusal;  // what chose the address, once known
  try {
    if (diff.app->parsed()) return diff.Run();
    if (boot.printScenario.given) return boot.printScenario.Run(boot.o.scenario);
    peirun::Booted booted = boot.Boot(refusal);
    return explain.app->parsed() ? explain.Print(booted) : boot.Print(booted);
  } catch (const image::InternalError& e) {
    std::cerr << "peirun: internal error: " << e.what() << "\n";
    return cli::kExitInternal;
  } catch (const emu::PlacementError& e) {
    std::cerr << "peirun: " << (refusal.empty() ? e.what() : refusal + ": " + e.Detail()) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "peirun: " << e.what() << "\n";
  }
  return cli::kExitBadInput;
}
