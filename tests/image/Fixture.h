// Shared helpers for the image tests: the guest fixture's bytes, ELF section lookup, a
// per-test temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "image/Elf32.h"
#include "image/Te.h"

namespace image_test {

using image::elf::Elf32Header;
using image::elf::Elf32Rel;
using image::elf::Elf32SectionHeader;

inline std::vector<uint8_t> FixtureElf() { return image::ReadFile(TE_FIXTURE_ELF); }
inline image::TeImage FixtureTe() { return image::TeImage::Parse(image::ReadFile(TE_FIXTURE_TE)); }

inline Elf32Header ElfHeader(const std::vector<uint8_t>& elf) {
  Elf32Header h;
  std::memcpy(&h, elf.data(), sizeof(h));
  return h;
}

// File offset of section header index in the ELF.
inline size_t SectionHeaderOffset(const std::vector<uint8_t>& elf, uint32_t index) {
  return ElfHeader(elf).SectionHeaderOffset + index * sizeof(Elf32SectionHeader);
}

inline Elf32SectionHeader ElfSection(const std::vector<uint8_t>& elf, uint32_t index) {
  Elf32SectionHeader s;
  std::memcpy(&s, elf.data() + SectionHeaderOffset(elf, index), sizeof(s));
  return s;
}

inline std::string ElfSectionName(const std::vector<uint8_t>& elf, uint32_t index) {
  const Elf32SectionHeader names = ElfSection(elf, ElfHeader(elf).SectionNameTableIndex);
  return reinterpret_cast<const char*>(elf.data() + names.Offset + ElfSection(elf, index).Name);
}

// Index of the ELF section called name; fails the test when missing.
inline uint32_t ElfSectionIndex(const std::vector<uint8_t>& elf, const std::string& name) {
  for (uint32_t i = 0; i < ElfHeader(elf).SectionHeaderCount; ++i) {
    if (ElfSectionName(elf, i) == name) return i;
  }
  ADD_FAILURE() << "no ELF section " << name;
  return 0;
}

inline uint32_t Load32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline void Store32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
inline void Store16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  std::memcpy(b.data() + at, &v, 2);
}

constexpr uint32_t kXip = TE_FIXTURE_XIP_ADDRESS;
constexpr uint32_t kImageBase = kXip - 0x60;  // module/module.ld

// Every R_386_32 site (as an RVA) in the ELF's relocation sections for allocated sections,
// read independently of the library.
inline std::vector<uint32_t> ElfHighLowSites(const std::vector<uint8_t>& elf) {
  std::vector<uint32_t> sites;
  for (uint32_t i = 0; i < ElfHeader(elf).SectionHeaderCount; ++i) {
    const Elf32SectionHeader rs = ElfSection(elf, i);
    if (rs.Type != image::elf::kShtRel) continue;
    if ((ElfSection(elf, rs.Info).Flags & image::elf::kShfAlloc) == 0) continue;
    for (uint32_t off = 0; off < rs.Size; off += sizeof(Elf32Rel)) {
      Elf32Rel rel;
      std::memcpy(&rel, elf.data() + rs.Offset + off, sizeof(rel));
      if ((rel.Info & 0xFF) == image::elf::kR386_32) sites.push_back(rel.Offset - kImageBase);
    }
  }
  std::sort(sites.begin(), sites.end());
  return sites;
}

// The allocated, non-empty ELF sections, read independently of the library.
inline std::vector<Elf32SectionHeader> ElfAllocatedSections(const std::vector<uint8_t>& elf) {
  std::vector<Elf32SectionHeader> sections;
  for (uint32_t i = 0; i < ElfHeader(elf).SectionHeaderCount; ++i) {
    const Elf32SectionHeader s = ElfSection(elf, i);
    if ((s.Flags & image::elf::kShfAlloc) != 0 && s.Size != 0) sections.push_back(s);
  }
  return sections;
}

inline void PatchSectionField(std::vector<uint8_t>& elf, const std::string& name,
                              size_t fieldOffset, uint32_t value) {
  Store32(elf, SectionHeaderOffset(elf, ElfSectionIndex(elf, name)) + fieldOffset, value);
}

// The fixture's ELF with .rdata marked writable, which every conversion refuses.
inline std::vector<uint8_t> WithWritableRdata() {
  std::vector<uint8_t> elf = FixtureElf();
  PatchSectionField(elf, ".rdata", offsetof(Elf32SectionHeader, Flags),
                    ElfSection(elf, ElfSectionIndex(elf, ".rdata")).Flags | image::elf::kShfWrite);
  return elf;
}

// The ELF with section name and the relocation sites in it moved by delta bytes (mod 2^32).
inline std::vector<uint8_t> WithSectionMoved(std::vector<uint8_t> elf, const std::string& name,
                                             uint32_t delta) {
  const uint32_t index = ElfSectionIndex(elf, name);
  PatchSectionField(elf, name, offsetof(Elf32SectionHeader, Address),
                    ElfSection(elf, index).Address + delta);
  for (uint32_t i = 0; i < ElfHeader(elf).SectionHeaderCount; ++i) {
    const Elf32SectionHeader rs = ElfSection(elf, i);
    if (rs.Type != image::elf::kShtRel || rs.Info != index) continue;
    for (uint32_t off = 0; off < rs.Size; off += sizeof(Elf32Rel)) {
      Store32(elf, rs.Offset + off, Load32(elf, rs.Offset + off) + delta);
    }
  }
  return elf;
}

// The ELF with .text and .rdata, the relocation sites in them and the entry point moved by
// delta bytes: a consistent link at another distance from __ImageBase.
inline std::vector<uint8_t> WithCodeMoved(uint32_t delta) {
  std::vector<uint8_t> elf =
      WithSectionMoved(WithSectionMoved(FixtureElf(), ".text", delta), ".rdata", delta);
  Store32(elf, offsetof(Elf32Header, Entry), ElfHeader(elf).Entry + delta);
  return elf;
}

// Expects fn to throw FormatError whose message contains fault.
template <typename Fn>
void ExpectFormatError(Fn fn, const std::string& fault) {
  try {
    fn();
    ADD_FAILURE() << "no FormatError; expected one naming \"" << fault << "\"";
  } catch (const image::FormatError& e) {
    EXPECT_NE(std::string(e.what()).find(fault), std::string::npos)
        << "message \"" << e.what() << "\" does not name \"" << fault << "\"";
  }
}

// A fresh folder per test in the temporary folder, removed afterwards.
class TempDirTest : public testing::Test {
 protected:
  testsupport::TempFolder folder_{"image_tests"};
  const std::filesystem::path& dir_ = folder_.Path();
};

// TempDirTest with the fixture TE written to te_ in it.
class FixtureTeFileTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    te_ = (dir_ / "m.te").string();
    image::WriteFile(te_, FixtureTe().Bytes());
  }
  std::string te_;
};

}  // namespace image_test
