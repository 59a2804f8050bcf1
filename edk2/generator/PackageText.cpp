// Writing the consumer's C header text and filling the package's templates.
#include "PackageText.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>

#include "image/Error.h"

namespace edk2package {

namespace {

// digits is a minimum: Hex(4, 2) gives 0x04, and a larger value takes more digits instead of being
// cut. Eight digits, the prefix and the terminator need 11 of the 16 bytes.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
  return text;
}

// The member's declaration: "UINT8     BoardTable[4];".
std::string Declaration(const Field& f) {
  std::string type = f.type;
  // Names line up in column 10, while a type of ten or more letters still gets one space. UINT8 is
  // thus followed by five spaces.
  type.resize(std::max<size_t>(type.size() + 1, 10), ' ');
  return type + f.name + (f.kind == FieldKind::Array ? "[" + std::to_string(f.count) + "]" : "") +
         ";";
}

// What a pointer field's comment names as its target.
std::string PointerTarget(const Field& f, const std::vector<Record>& records) {
  // The link is by name: the pointer field Platform finds the record whose pointedToBy is
  // "Platform". The first match wins, and a pointer without a match is still described, only
  // without a target.
  for (const Record& r : records) {
    if (r.pointedToBy == f.name) return ", address of " + r.typeName;
  }
  return ", an address";
}

// records is needed only to name the targets of pointer fields; the struct itself comes from r
// alone. Gaps between offsets get no filler member, so the fields must follow each other without
// holes, or the checks from ChecksText fail in the consumer's build.
std::string StructText(const Record& r, const std::vector<Record>& records) {
  std::string text = "///\n/// " + r.name + ": " + std::to_string(r.size) + " bytes" +
                     (r.pointedToBy.empty() ? "" : ", at MEMORY_INIT_POLICY_PPI." + r.pointedToBy) +
                     ".\n///\ntypedef struct {\n";
  for (const Field& f : r.fields) {
    std::string line = "  " + Declaration(f);
    // Pads to column 36 so the offset comments line up, with at least one space after a long
    // declaration. The example above Declaration is 24 characters, 26 with the indent, so ten
    // spaces follow.
    line.resize(std::max<size_t>(line.size() + 1, 36), ' ');
    text += line + "///< " + Hex(f.offset, 2) +
            (f.kind == FieldKind::Pointer ? PointerTarget(f, records) : "") + "\n";
  }
  return text + "} " + r.typeName + ";\n\n";
}

// Writes a macro that applies the caller's FIELD, ARRAY or POINTER to each field, one per line.
// Entries have no separator between them, so the caller's macros must bring their own comma or
// semicolon.
std::string FieldListText(const Record& r) {
  std::string text = "#define " + r.typeName + "_FIELDS(FIELD, ARRAY, POINTER) \\\n";
  for (size_t i = 0; i < r.fields.size(); ++i) {
    const Field& f = r.fields[i];
    const std::string offset = Hex(f.offset, 2);
    // There is no default case: a new FieldKind needs its own entry here, or its fields would be
    // left out of the list.
    switch (f.kind) {
      case FieldKind::Value:
        text += "  FIELD (" + offset + ", " + f.type + ", " + f.name + ")";
        break;
      case FieldKind::Array:
        text += "  ARRAY (" + offset + ", " + f.type + ", " + f.name + ", " +
                std::to_string(f.count) + ")";
        break;
      case FieldKind::Pointer:
        text += "  POINTER (" + offset + ", " + f.name + ")";
        break;
    }
    // The last entry must end without a backslash, or the macro would run on into the following
    // line.
    text += i + 1 < r.fields.size() ? " \\\n" : "\n";
  }
  return text + "\n";
}

// These checks run in the consumer's compiler, so a layout that differs from the module's stops
// that build.
std::string ChecksText(const Record& r) {
  std::string text = "STATIC_ASSERT (sizeof (" + r.typeName + ") == " + std::to_string(r.size) +
                     ", \"" + r.typeName + " size\");\n";
  for (const Field& f : r.fields) {
    text += "STATIC_ASSERT (OFFSET_OF (" + r.typeName + ", " + f.name + ") == " + Hex(f.offset, 2) +
            ", \"" + r.typeName + "." + f.name + " offset\");\n";
  }
  return text + "\n";
}

}  // namespace

// The structs in one packed region, then the field lists, then the checks.
std::string RecordsText(const std::vector<Record>& records) {
  // Without packing, a UINT32 after a single UINT8 would move from offset 1 to 4. The region is
  // closed right after the structs so that the consumer's later types keep their normal alignment.
  std::string text = "#pragma pack(1)\n\n";
  for (const Record& r : records) text += StructText(r, records);
  text += "#pragma pack()\n\n";
  text +=
      "//\n"
      "// The fields of each record in offset order, for code that visits every one of them:\n"
      "// FIELD (Offset, Type, Name), ARRAY (Offset, Type, Name, Count), POINTER (Offset, Name).\n"
      "//\n";
  for (const Record& r : records) text += FieldListText(r);
  text +=
      "//\n// Every record's size and every field's offset, as the record tables give them.\n//\n";
  for (const Record& r : records) text += ChecksText(r);
  return text;
}

std::string VariableLayoutText(const VariableLayout& layout) {
  const std::string type = layout.typeName;
  std::string members, checks;
  uint32_t at = 0;
  for (const Field& f : layout.fields) {
    if (f.offset < at) {
      throw image::FormatError(layout.name + "." + f.name + " at " + std::to_string(f.offset) +
                               " overlaps the field before it");
    }
    if (f.offset > at) {
      members += "  UINT8     Reserved" + std::to_string(at) + "[" + std::to_string(f.offset - at) +
                 "];\n";
    }
    std::string line = "  " + Declaration(f);
    line.resize(std::max<size_t>(line.size() + 1, 36), ' ');
    members += line + "///< " + std::to_string(f.offset) + " (" + Hex(f.offset, 3) + ")\n";
    checks += "STATIC_ASSERT (OFFSET_OF (" + type + ", " + f.name + ") == " +
              std::to_string(f.offset) + ", \"" + type + "." + f.name + " offset\");\n";
    at = f.offset + f.count;
  }
  if (at > layout.size) {
    throw image::FormatError(layout.name + " ends at " + std::to_string(at) + ", beyond its " +
                             std::to_string(layout.size) + " bytes");
  }
  if (at < layout.size) {
    members +=
        "  UINT8     Reserved" + std::to_string(at) + "[" + std::to_string(layout.size - at) + "];\n";
  }
  return "#pragma pack(1)\n\n///\n/// \"" + layout.name + "\": " + std::to_string(layout.size) +
         " bytes; the ReservedNNN bytes are not read.\n///\ntypedef struct {\n" + members + "} " +
         type + ";\n\n#pragma pack()\n\nSTATIC_ASSERT (sizeof (" + type + ") == " +
         std::to_string(layout.size) + ", \"" + type + " size\");\n" + checks;
}

std::string CamelCase(const std::string& constantName) {
  std::string out;
  bool wordStart = true;
  for (const char c : constantName) {
    if (c == '_') {
      wordStart = true;
      continue;
    }
    out += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                     : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    wordStart = false;
  }
  return out;
}

std::string PackagedSourcePath(const std::string& source) {
  const std::filesystem::path plain = std::filesystem::path(source).lexically_normal();
  if (plain.empty() || plain == "." || plain.is_absolute() || *plain.begin() == "..") {
    throw image::FormatError("source " + source + " is not inside the sources' folder");
  }
  return plain.generic_string();
}

std::string GuidInitializer(const image::Guid& g) {
  std::string text =
      "{ " + Hex(g.Data1, 8) + ", " + Hex(g.Data2, 4) + ", " + Hex(g.Data3, 4) + ", {";
  for (size_t i = 0; i < sizeof(g.Data4); ++i) {
    text += std::string(i == 0 ? " " : ", ") + Hex(g.Data4[i], 2);
  }
  return text + " } }";
}

// Copies text, replacing each {{NAME}} as it is met.
std::string FillTemplate(const std::string& text,
                         const std::map<std::string, std::string>& values) {
  std::string out;
  std::set<std::string> used;
  size_t at = 0;
  // Any {{ in a template opens a placeholder, even in C code. For a{{X}}b, open is 1, close is 4,
  // the name is the one character at 3, and copying resumes at 6. The search goes on in the
  // template, not in out, so braces inside an inserted value are not expanded.
  for (size_t open; (open = text.find("{{", at)) != std::string::npos;) {
    const size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) throw image::FormatError("template: unmatched {{");
    // The name is taken exactly as written, so spaces inside the braces would be part of it and
    // the lookup would fail.
    const std::string name = text.substr(open + 2, close - open - 2);
    const auto value = values.find(name);
    if (value == values.end()) {
      throw image::FormatError("template: no value for {{" + name + "}}");
    }
    out += text.substr(at, open - at) + value->second;
    used.insert(name);
    at = close + 2;
  }
  // A placeholder may occur several times, but each value must be used at least once.
  for (const auto& [name, value] : values) {
    if (!used.count(name)) throw image::FormatError("template: {{" + name + "}} does not occur");
  }
  return out + text.substr(at);
}

}  // namespace edk2package
