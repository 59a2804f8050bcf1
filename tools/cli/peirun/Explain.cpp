// peirun explain IMAGE [--scenario FILE] [--base ADDRESS] [--elf FILE] [--full-trace] [--json]:
// the boot's report with where each policy byte came from.
#include "emu/analysis/Explain.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "Commands.h"
#include "emu/report/Json.h"
#include "emu/report/Readable.h"

namespace peirun {

void ExplainCommand::Declare(CLI::App& parent) {
  app = parent.add_subcommand(
      "explain",
      "Boot once, then again with each input changed, and show where each policy byte came from");
  // The values land in the default command's own ImageOptions through the reference `o`, which is
  // why main can call the same Boot for both commands.
  AddImage(*app, o.image)->required();
  AddBase(*app, o.base);
  app->add_option("--scenario", o.scenario, "Scenario JSON file");
  AddElf(*app, o.elf);
  app->add_flag("--full-trace", o.fullTrace, "Every timer reading on its own");
  app->add_flag("--json", o.json, "Print the JSON report with the map as its key \"from\"");
}

int ExplainCommand::Print(Booted& booted) const {
  const Prepared& p = booted.prepared;
  // Needs the finished boot: its report is the baseline for the changed boots, which reuse the
  // same board, image and scenario.
  const emu::Provenance from =
      emu::Explain(*booted.board, p.module.located.te, p.scenario, booted.report);
  const emu::TraceForm form = o.fullTrace ? emu::TraceForm::Full : emu::TraceForm::Collapsed;
  if (o.json) {
    nlohmann::json j = emu::ReportToJson(booted.report, form);
    j["from"] = emu::ProvenanceToJson(from);
    std::cout << j.dump(2) << "\n";
  } else {
    // The annex calls back into `from` while the report is written, so `from` has to live until
    // FormatReadable returns.
    const emu::ReadableAnnex annex = emu::ProvenanceAnnex(from);
    std::cout << emu::FormatReadable(booted.report, form, &annex);
  }
  // The status judges the first boot alone; a violation in a boot with a changed input has no say.
  return emu::ExitStatus(booted.report);
}

}  // namespace peirun
