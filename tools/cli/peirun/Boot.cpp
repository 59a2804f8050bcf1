// peirun IMAGE [--scenario FILE] [--base ADDRESS] [--elf FILE] [--json] [--full-trace]
//              [--gdb PORT|unix:PATH] [--coverage FILE]: one boot and its report.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "Commands.h"
#include "Options.h"
#include "emu/board/Observer.h"
#include "emu/coverage/Coverage.h"
#include "emu/debug/GdbStub.h"
#include "emu/report/Json.h"
#include "emu/report/Readable.h"
#include "image/Error.h"
#include "image/Hex.h"

namespace peirun {
namespace {

// Writes the session's gdb command file, loading the module's symbols where this boot runs
// them (without an ELF, gdb debugs the machine code alone), and tells the user how to start
// gdb with it.
void PrintGdbCommand(emu::GdbStub& stub, const std::optional<emu::Symbols>& symbols,
                     uint32_t runEntry) {
  std::optional<emu::GdbModuleSymbols> module;
  if (symbols)
    module = {std::filesystem::absolute(symbols->Path()).string(),
              static_cast<int32_t>(symbols->SymbolOffset(runEntry))};
  const std::string& file = stub.CommandFile(module);
  std::cerr << "peirun: waiting for gdb on " << stub.Target()
            << "; attach with: gdb -x " << cli::ShellWord(file) << "\n";
  if (!symbols)
    std::cerr << "peirun: no module ELF beside the image (name it with --elf): gdb has no "
                 "symbols of the module\n";
}

}  // namespace

void BootCommand::Declare(CLI::App& app) {
  AddImage(app, o.image);
  AddBase(app, o.base);
  app.add_option("--scenario", o.scenario,
                 "Scenario JSON file (default: every key at its default)");
  AddElf(app, o.elf);
  app.add_flag("--json", o.json, "Print the JSON report instead of the readable one");
  app.add_flag("--full-trace", o.fullTrace,
               "Every timer reading on its own, not polling runs as one");
  printScenario.Declare(app);
  app.add_option_function<std::string>(
         "--gdb",
         [this](const std::string& text) {
           constexpr std::string_view kUnix = "unix:";
           if (text.rfind(kUnix, 0) == 0)
             gdb = emu::GdbEndpoint{0, true, text.substr(kUnix.size())};
           else
             gdb = emu::GdbEndpoint{
                 static_cast<uint16_t>(cli::ParseNumber("--gdb", text, 0, 0xFFFF))};
         },
         "Wait for gdb on 127.0.0.1:PORT (0: a free port; every local user can connect to it) "
         "or on a Unix socket of mode 0600 at PATH (unix:PATH; unix: alone, one in the "
         "session's folder) and run the boot under its control")
      ->type_name("PORT|unix:PATH");
  app.add_option(
      "--coverage", coverage,
      "Add the boot's line and branch coverage of the module's sources to this lcov tracefile");
}

Booted BootCommand::Boot(std::string& refusal) {
  if (o.image.empty()) throw image::FormatError("IMAGE is required (or --print-scenario)");
  if (!coverage.empty()) o.elf = emu::ModuleElf(o.image, o.elf);
  Prepared p = Prepare(o, refusal);
  const image::TeImage& te = p.module.located.te;
  // This boot's counts go to FILE only, even when the environment names a tracefile too.
  if (!coverage.empty()) ::unsetenv("EMU_COVERAGE");
  auto board = std::make_unique<emu::Board>();
  std::optional<emu::Coverage> counts;
  if (!coverage.empty()) {
    counts.emplace(*o.elf);
    if (!counts->Built(te)) throw image::FormatError(o.image + ": not built from " + *o.elf);
  }
  std::optional<emu::GdbStub> stub;
  if (gdb) {
    stub.emplace(*gdb, std::cerr);
    PrintGdbCommand(*stub, p.module.symbols, te.EntryAddress(p.scenario.loadAddress));
    stub->Accept();
  }
  emu::ObserverList observers({counts ? &*counts : nullptr, stub ? &*stub : nullptr});
  if (!observers.Empty()) board->SetObserver(&observers);
  emu::Report report = emu::BootModule(*board, p.module, p.scenario);
  report.loadAddressSource = p.placement.why;
  if (stub) report.debuggerChanges = stub->Changes();
  if (counts) emu::lcov::MergeIntoFile(coverage, counts->Trace());
  board->SetObserver(nullptr);
  return {std::move(p), std::move(board), std::move(report)};
}

int BootCommand::Print(const Booted& booted) const {
  const emu::TraceForm form = o.fullTrace ? emu::TraceForm::Full : emu::TraceForm::Collapsed;
  if (o.json)
    emu::WriteReportJson(std::cout, booted.report, form);
  else
    std::cout << emu::FormatReadable(booted.report, form);
  // The status comes from the report alone, so --json and --full-trace don't change it.
  return emu::ExitStatus(booted.report);
}

}  // namespace peirun
