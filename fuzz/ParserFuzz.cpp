// Fuzzing of every reader of outside bytes on the host side: ELF files converted to TE, TE
// images (with relocation and rebasing of what parses), firmware volumes and FFS files, the search
// for the PEI volume of a whole firmware image and the check of all its containers, PE32 headers,
// LZMA data, variable stores (read, and a variable set into them), and scenario files. Each may
// refuse its input only with its own error, whose message names the fault; any other exception, a
// crash or undefined behaviour is a finding.
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "emu/scenario/HobList.h"
#include "emu/scenario/Read.h"
#include "image/Edit.h"
#include "image/Ffs.h"
#include "image/Insert.h"
#include "image/Locate.h"
#include "image/Lzma.h"
#include "image/Pe.h"
#include "image/Te.h"
#include "image/Tree.h"
#include "image/VariableStore.h"
#include "image/Volume.h"

namespace {

// Load addresses that move an image down, up to the top of the address space, and to 0.
constexpr uint32_t kAddresses[] = {0x00000000, 0x00100000, 0xFFF00000, 0xFFFFF000, 0xFFFFFFE0};

template <typename F>
void Refusable(F&& read) {
  try {
    read();
  } catch (const image::FormatError&) {
  }
}

void ReadTe(const std::vector<uint8_t>& bytes) {
  Refusable([&] {
    const image::TeImage te = image::TeImage::Parse(bytes);
    auto place = [&te](uint32_t address) {
      te.Relocated(address);
      te.EntryAddress(address);
      const image::TeImage rebased = te.Rebased(address);
      try {
        image::TeImage::Parse(rebased.Bytes());
      } catch (const image::FormatError& e) {
        std::fprintf(stderr, "parser_fuzz: the image rebased for 0x%08X is refused: %s\n", address,
                     e.what());
        __builtin_trap();
      }
    };
    place(te.LinkedAddress());
    for (uint32_t address : kAddresses) place(address);
  });
}

void ReadContainers(const std::vector<uint8_t>& bytes) {
  Refusable([&] { image::ElfToTe(bytes); });
  Refusable([&] { image::LocateModule(bytes); });
  Refusable([&] { image::LocateModule(bytes, kAddresses[2]); });
  Refusable([&] { image::ParseVolume(bytes); });
  Refusable([&] {
    const image::FfsFile file = image::ParseWholeFfsFile(bytes);
    image::ParseFfsSections(bytes, file);
  });
  Refusable([&] { image::FindPeiVolume(bytes); });
  Refusable([&] { image::CheckImage(bytes); });
  image::ReadImageTree(bytes);  // never refuses: every fault lands on a part of the tree
  Refusable([&] { image::RemoveFile(bytes, image::kModuleFileGuid); });
  Refusable([&] { image::Pe32ImageBase(bytes, 0, bytes.size()); });
  Refusable([&] { image::LzmaDecompress(bytes); });
  Refusable([&] { image::SetVariables(bytes, {{"Setup", {}, 0x07, {0x01}}}); });
}

void ReadScenario(const uint8_t* data, size_t size) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data, data + size);
  } catch (const nlohmann::json::exception&) {  // a syntax error, or a number beyond a double
    return;
  }
  try {
    emu::BuildHobList(emu::ParseScenario(j));
  } catch (const emu::ScenarioError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  ReadTe(bytes);
  ReadContainers(bytes);
  ReadScenario(data, size);
  return 0;
}
