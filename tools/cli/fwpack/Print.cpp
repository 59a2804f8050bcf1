// Firmware files, variable stores and variables as fwpack prints them.
#include "Print.h"

#include <cstdio>

#include "image/Hex.h"
#include "image/Tree.h"

namespace fwpack {

namespace {

using image::Hex;

const char* LayoutName(image::VariableLayout layout) {
  return layout == image::VariableLayout::kAuthenticated ? "authenticated" : "plain";
}

}  // namespace

// The file's header line, then its sections (see Print.h).
void PrintFile(const std::vector<uint8_t>& bytes, const image::FfsFile& file,
               std::optional<uint32_t> base) {
  std::printf("file %s type %s size %s data alignment %u\n",
              image::GuidText(file.Header.Name).c_str(), Hex(file.Header.Type, 2).c_str(),
              Hex(file.Size).c_str(), file.DataAlignment());
  for (const image::FfsSection& s : image::ParseFfsSections(bytes, file)) {
    std::printf("  section %s %-14s at file offset %s size %s\n", Hex(s.Type, 2).c_str(),
                image::SectionTypeName(s.Type).c_str(), Hex(s.Offset, 4).c_str(),
                Hex(s.Size).c_str());
    if (s.Type == image::kSectionTe && base) {
      std::printf("  te header %s\n",
                  Hex(static_cast<uint32_t>(*base + file.Offset + s.DataOffset()), 8).c_str());
    }
  }
}

// Where the file lies in flash and in the volume, then the file.
void PrintFileInVolume(const std::vector<uint8_t>& volume, const image::FfsFile& file,
                       uint32_t base) {
  std::printf("at %s (offset %s) ", Hex(static_cast<uint32_t>(base + file.Offset), 8).c_str(),
              Hex(file.Offset, 5).c_str());
  PrintFile(volume, file, base);
}

std::function<void(const std::string&)> WarnAccepted(const char* command,
                                                     const std::string& input) {
  return [command, input](const std::string& damage) {
    std::fprintf(stderr, "fwpack %s: warning: %s: %s (accepted)\n", command, input.c_str(),
                 damage.c_str());
  };
}

void PrintNotes(const char* command, const std::string& input,
                const std::vector<std::string>& notes) {
  for (const std::string& note : notes)
    std::fprintf(stderr, "fwpack %s: note: %s: %s\n", command, input.c_str(), note.c_str());
}

void PrintRecompressed(const std::vector<image::Recompression>& recompressed) {
  for (const image::Recompression& r : recompressed) {
    std::printf("recompressed %s: %s -> %s bytes (properties %s, dictionary %s)\n", r.where.c_str(),
                Hex(r.oldSize).c_str(), Hex(r.newSize).c_str(), Hex(r.properties, 2).c_str(),
                Hex(r.dictionarySize).c_str());
  }
}

// Where the store lies, its layout and its free space.
void PrintStore(const image::VariableStore& store) {
  std::printf("variable store %s-%s (volume at %s): %s records, %s bytes free\n",
              Hex(store.headerOffset).c_str(), Hex(store.end).c_str(),
              Hex(store.volumeOffset).c_str(), LayoutName(store.layout),
              Hex(store.end - store.freeOffset).c_str());
}

// The variable's name padded to 32 columns, GUID, attributes and size, and its state unless
// it is live.
void PrintVariable(const image::StoredVariable& variable) {
  std::printf("%-32s %s %s %zu%s\n", image::VariableNameText(variable.name).c_str(),
              image::GuidText(variable.guid).c_str(), Hex(variable.attributes, 8).c_str(),
              variable.data.size(), variable.Live() ? "" : " (in deleted transition)");
}

}  // namespace fwpack
