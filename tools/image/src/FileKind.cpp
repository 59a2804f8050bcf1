// An input's kind by its first records, and the refusal of an input of the wrong kind.
#include "image/FileKind.h"

#include <cstddef>
#include <cstring>

#include "image/Elf32.h"
#include "image/Error.h"
#include "image/Ffs.h"
#include "image/Pe.h"
#include "image/Te.h"
#include "image/Volume.h"

namespace image {

namespace {

// The step that makes what a command wants out of an input of another kind.
std::string Remedy(FileKind kind, FileKind wanted) {
  if (wanted == FileKind::kElf) return "give the linked module";
  if (kind == FileKind::kElf) return "convert it with `fwpack te` first";
  if (kind == FileKind::kPe32 && wanted == FileKind::kTe) {
    return "make the TE image from the linked module with `fwpack te`";
  }
  if (kind == FileKind::kTe) return "wrap it with `fwpack ffs` first";
  return std::string("give ") + KindName(wanted);
}

}  // namespace

// Recognises the kind by its magic or signature, else by parsing one whole FFS file.
FileKind KindOf(const std::vector<uint8_t>& bytes) {
  auto has = [&bytes](size_t at, const void* value, size_t size) {
    return bytes.size() >= at + size && std::memcmp(bytes.data() + at, value, size) == 0;
  };
  if (has(0, elf::kElfMagic, sizeof(elf::kElfMagic))) return FileKind::kElf;
  if (has(0, &kTeSignature, sizeof(kTeSignature))) return FileKind::kTe;
  if (has(0, &kDosMagic, sizeof(kDosMagic)) && bytes.size() >= sizeof(DosHeader)) {
    DosHeader dos;
    std::memcpy(&dos, bytes.data(), sizeof(dos));
    if (has(dos.PeHeaderOffset, &kPeSignature, sizeof(kPeSignature))) return FileKind::kPe32;
  }
  if (has(offsetof(FvHeader, Signature), &kFvSignature, sizeof(kFvSignature))) {
    return FileKind::kVolume;
  }
  if (bytes.size() >= sizeof(FfsFileHeader)) {
    FfsFileHeader header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    if (FfsSize(header.Size) == bytes.size()) return FileKind::kFfsFile;
  }
  return FileKind::kUnknown;
}

// Names the kind with its article, for messages.
const char* KindName(FileKind kind) {
  switch (kind) {
    case FileKind::kElf:
      return "an ELF file";
    case FileKind::kPe32:
      return "a PE32 image";
    case FileKind::kTe:
      return "a TE image";
    case FileKind::kVolume:
      return "a firmware volume";
    case FileKind::kFfsFile:
      return "an FFS file";
    default:
      return "a file of no kind known here";
  }
}

// Reads the whole file, refused when empty.
std::vector<uint8_t> ReadNonEmptyFile(const std::string& path) {
  std::vector<uint8_t> bytes = ReadFile(path);
  if (bytes.empty()) throw FormatError(path + ": the file is empty");
  return bytes;
}

// Reads the whole file, refused when empty or of another kind than wanted.
std::vector<uint8_t> ReadFileOfKind(const std::string& path, FileKind wanted) {
  std::vector<uint8_t> bytes = ReadNonEmptyFile(path);
  const FileKind kind = KindOf(bytes);
  if (kind == FileKind::kUnknown && wanted == FileKind::kElf) {
    throw FormatError(path + ": not an ELF file (no ELF magic); give the linked module");
  }
  if (kind != FileKind::kUnknown && kind != wanted) {
    throw FormatError(path + ": " + KindName(kind) + ", not " + KindName(wanted) + "; " +
                      Remedy(kind, wanted));
  }
  return bytes;
}

}  // namespace image
