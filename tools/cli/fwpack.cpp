// fwpack: packages the module. Subcommands:
//   te INPUT.elf -o OUTPUT.te   convert the linked ELF32 module to a TE image
// Exit status: 0 success, 2 bad input or usage (message on stderr naming the fault).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "image/Te.h"

namespace {

constexpr int kExitBadInput = 2;

// Throws when output names the same file as input, so the input is never overwritten.
void RefuseSameFile(const std::string& input, const std::string& output) {
  std::error_code ec;
  if (std::filesystem::equivalent(input, output, ec) && !ec) {
    throw image::FormatError("output " + output + " is the input file");
  }
}

// Prints one line per section, the relocation count, the entry RVA and the TE size.
void PrintTeSummary(const image::TeImage& te) {
  for (const image::SectionHeader& s : te.Sections()) {
    std::printf("%-8s rva 0x%08X size 0x%08X\n", image::SectionName(s).c_str(), s.VirtualAddress,
                s.VirtualSize);
  }
  std::printf("relocations %zu\n", te.HighLowSites().size());
  std::printf("entry rva 0x%08X\n", te.Header().AddressOfEntryPoint);
  std::printf("te size 0x%X (%u bytes)\n", te.Size(), te.Size());
}

struct TeOptions {
  std::string input;
  std::string output;
};

// fwpack te: converts, writes atomically, prints the summary.
int RunTe(const TeOptions& options) {
  RefuseSameFile(options.input, options.output);
  std::vector<uint8_t> te = image::ElfToTe(image::ReadFile(options.input));
  const image::TeImage parsed = image::TeImage::Parse(te);
  image::WriteFile(options.output, te);
  PrintTeSummary(parsed);
  return 0;
}

void AddTeCommand(CLI::App& app, std::function<int()>& run) {
  auto options = std::make_shared<TeOptions>();
  CLI::App* te = app.add_subcommand("te", "Convert the linked ELF32 module to a TE image");
  te->add_option("input", options->input, "Linked ELF32 module")->required();
  te->add_option("-o,--output", options->output, "TE image to write")->required();
  te->callback([&run, options] { run = [options] { return RunTe(*options); }; });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"fwpack: build TE images, firmware files and volumes"};
  app.require_subcommand(1);
  std::function<int()> run;
  AddTeCommand(app, run);
  // Later: AddRebaseCommand, AddFfsCommand, AddFvCommand, AddInsertCommand.

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kExitBadInput;
  }
  try {
    return run ? run() : kExitBadInput;
  } catch (const image::FormatError& e) {
    std::fprintf(stderr, "fwpack: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fwpack: error: %s\n", e.what());
  }
  return kExitBadInput;
}
