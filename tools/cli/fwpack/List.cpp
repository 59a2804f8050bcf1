// fwpack list: the tree of a firmware image, volume or FFS file, as text or JSON, each damaged
// part shown where it lies.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "Commands.h"
#include "ExitStatus.h"
#include "image/Ffs.h"
#include "image/FileKind.h"
#include "image/Hex.h"
#include "image/Tree.h"
#include "image/Volume.h"

namespace fwpack {

namespace {

using image::Hex;
using nlohmann::json;

struct ListOptions {
  std::string input;
  bool json = false;
};

// Where a part lies: its offset in the input or, inside decoded data, in its container (a
// file's in its volume, a section's or a volume's in the data holding it).
std::string At(const std::optional<uint64_t>& imageOffset, uint64_t offset, const char* in) {
  return imageOffset ? "at " + Hex(*imageOffset, 8) : std::string("at ") + in + " " + Hex(offset);
}

// Prints the tree as text indented by depth (unless quiet), and collects each fault with what
// it is about.
struct Printer {
  bool quiet = false;
  std::vector<std::string> faults;

  void Line(int depth, const std::string& text) {
    if (!quiet) std::printf("%*s%s\n", 2 * depth, "", text.c_str());
  }
  void Fault(int depth, const std::string& what, const std::string& fault) {
    if (fault.empty()) return;
    Line(depth + 1, "damaged: " + fault);
    faults.push_back(what + ": " + fault);
  }
  void Volume(const image::TreeVolume& v, int depth);
  void File(const image::TreeFile& f, int depth);
  void Section(const image::TreeSection& s, int depth);
};

void Printer::Section(const image::TreeSection& s, int depth) {
  std::string line = "section " + image::SectionTypeName(s.type) + " (" + Hex(s.type, 2) +
                     ") size " + Hex(s.size) + " " + At(s.imageOffset, s.offset, "data offset");
  if (!s.encoding.empty()) line += ", " + s.encoding + (s.opened ? "" : ", not decoded here");
  if (!s.text.empty()) line += " \"" + s.text + "\"";
  Line(depth, line);
  Fault(depth, "section " + At(s.imageOffset, s.offset, "data offset"), s.fault);
  for (const image::TreeSection& inner : s.sections) Section(inner, depth + 1);
  for (const image::TreeVolume& v : s.volumes) Volume(v, depth + 1);
}

void Printer::File(const image::TreeFile& f, int depth) {
  std::string line = "file " + image::GuidText(f.name);
  if (!f.uiName.empty()) line += " \"" + f.uiName + "\"";
  line += " " + image::FileTypeName(f.type) + " (" + Hex(f.type, 2) + ") size " + Hex(f.size) +
          " " + At(f.imageOffset, f.offset, "volume offset") + " alignment " +
          std::to_string(f.alignment) + " state " + Hex(f.state, 2) + " " +
          image::StateName(image::StateOf(f.state));
  Line(depth, line);
  Fault(depth, "file " + At(f.imageOffset, f.offset, "volume offset"), f.fault);
  for (const image::TreeSection& s : f.sections) Section(s, depth + 1);
}

void Printer::Volume(const image::TreeVolume& v, int depth) {
  std::string line = "volume " + At(v.imageOffset, v.offset, "data offset") + " size " +
                     Hex(v.size) + " " + image::FileSystemName(v.fileSystem) + " " +
                     image::GuidText(v.fileSystem) + " attributes " + Hex(v.attributes, 8);
  if (v.name) line += " name " + image::GuidText(*v.name);
  if (!v.store && v.fault.empty()) line += " free " + Hex(v.size - v.freeOffset) + " bytes";
  Line(depth, line);
  Fault(depth, "volume " + At(v.imageOffset, v.offset, "data offset"), v.fault);
  if (v.store) {
    const image::TreeStore& s = *v.store;
    Line(depth + 1,
         "variable store " + Hex(s.headerOffset) + "-" + Hex(s.end) + ": " +
             (s.layout == image::VariableLayout::kAuthenticated ? "authenticated" : "plain") +
             " records, " + std::to_string(s.live) + " live, " + std::to_string(s.inTransition) +
             " in deleted transition, " + std::to_string(s.other) + " other, " + Hex(s.free) +
             " bytes free");
    for (const std::string& fault : s.faults) Fault(depth + 1, "variable store", fault);
  }
  for (const image::TreeFile& f : v.files) File(f, depth + 1);
}

json Optional(const std::optional<uint64_t>& value) { return value ? json(*value) : json(); }
json Text(const std::string& text) { return text.empty() ? json() : json(text); }

json VolumeJson(const image::TreeVolume& v);

json SectionJson(const image::TreeSection& s) {
  json sections = json::array(), volumes = json::array();
  for (const image::TreeSection& inner : s.sections) sections.push_back(SectionJson(inner));
  for (const image::TreeVolume& v : s.volumes) volumes.push_back(VolumeJson(v));
  return {{"type", s.type},
          {"type_name", image::SectionTypeName(s.type)},
          {"size", s.size},
          {"offset", s.offset},
          {"image_offset", Optional(s.imageOffset)},
          {"encoding", Text(s.encoding)},
          {"opened", s.opened},
          {"text", Text(s.text)},
          {"sections", sections},
          {"volumes", volumes},
          {"fault", Text(s.fault)}};
}

json FileJson(const image::TreeFile& f) {
  json sections = json::array();
  for (const image::TreeSection& s : f.sections) sections.push_back(SectionJson(s));
  return {{"guid", image::GuidText(f.name)},
          {"name", Text(f.uiName)},
          {"type", f.type},
          {"type_name", image::FileTypeName(f.type)},
          {"attributes", f.attributes},
          {"size", f.size},
          {"offset", f.offset},
          {"image_offset", Optional(f.imageOffset)},
          {"alignment", f.alignment},
          {"state", f.state},
          {"state_name", image::StateName(image::StateOf(f.state))},
          {"sections", sections},
          {"fault", Text(f.fault)}};
}

json VolumeJson(const image::TreeVolume& v) {
  json files = json::array();
  for (const image::TreeFile& f : v.files) files.push_back(FileJson(f));
  json store;
  if (v.store) {
    const image::TreeStore& s = *v.store;
    store = {
        {"header_offset", s.headerOffset},
        {"end", s.end},
        {"layout", s.layout == image::VariableLayout::kAuthenticated ? "authenticated" : "plain"},
        {"live", s.live},
        {"in_deleted_transition", s.inTransition},
        {"other", s.other},
        {"free", s.free},
        {"faults", s.faults}};
  }
  return {{"offset", v.offset},
          {"image_offset", Optional(v.imageOffset)},
          {"size", v.size},
          {"file_system", image::GuidText(v.fileSystem)},
          {"file_system_name", image::FileSystemName(v.fileSystem)},
          {"attributes", v.attributes},
          {"name", v.name ? json(image::GuidText(*v.name)) : json()},
          {"free", v.store || !v.fault.empty() ? json() : json(v.size - v.freeOffset)},
          {"files", files},
          {"store", store},
          {"fault", Text(v.fault)}};
}

// The tree as text or JSON; then each fault on stderr, exit status 2 when there is one.
int RunList(const ListOptions& options) {
  const image::ImageTree tree = image::ReadImageTree(image::ReadNonEmptyFile(options.input));
  Printer printer{options.json, {}};
  if (!options.json) std::printf("%s: %s bytes\n", options.input.c_str(), Hex(tree.size).c_str());
  for (const image::TreeVolume& v : tree.volumes) printer.Volume(v, 0);
  for (const image::TreeFile& f : tree.files) printer.File(f, 0);
  for (const std::string& fault : tree.faults) printer.Fault(-1, "image", fault);
  if (options.json) {
    json volumes = json::array(), files = json::array();
    for (const image::TreeVolume& v : tree.volumes) volumes.push_back(VolumeJson(v));
    for (const image::TreeFile& f : tree.files) files.push_back(FileJson(f));
    const json out = {
        {"size", tree.size}, {"volumes", volumes}, {"files", files}, {"faults", tree.faults}};
    std::printf("%s\n", out.dump(2).c_str());
  }
  for (const std::string& fault : printer.faults) {
    std::fprintf(stderr, "fwpack list: %s: %s\n", options.input.c_str(), fault.c_str());
  }
  return printer.faults.empty() ? cli::kExitOk : cli::kExitBadInput;
}

}  // namespace

void AddListCommand(CLI::App& app, Run& run) {
  auto options = std::make_shared<ListOptions>();
  CLI::App* list = app.add_subcommand(
      "list",
      "Print the tree of a firmware image, volume or FFS file: volumes, files, sections "
      "(compressed ones opened) and the variable store, each damaged part where it lies");
  list->add_option("input", options->input, "Firmware image, volume or FFS file")->required();
  list->add_flag("--json", options->json, "Print the same as JSON");
  RunOnParse(*list, run, options, RunList);
}

}  // namespace fwpack
