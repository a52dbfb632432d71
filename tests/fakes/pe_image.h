// Small Windows executables for the version-resource reader: a PE32+ image with one .rsrc section that holds
// a version resource (VS_VERSION_INFO with a StringFileInfo table and a Translation list), built the way the
// Windows resource compiler lays it out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zembra::testing {

using PeBytes = std::vector<std::uint8_t>;

struct VersionResource {
  // (language, code page) pairs of \VarFileInfo\Translation.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> translations = {{0x0409, 0x04B0}};
  // The string table's key ("040904b0") and its strings.
  std::string table = "040904b0";
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

namespace pe_detail {

inline void put16(PeBytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put32(PeBytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

inline void pad4(PeBytes& b) {
  while (b.size() % 4) b.push_back(0);
}

inline void append_utf16z(PeBytes& b, std::u16string_view s) {
  for (char16_t c : s) put16(b, b.size(), c);
  put16(b, b.size(), 0);
}

// One node: wLength, wValueLength, wType, the key, then the value and the children on 4-byte boundaries.
inline PeBytes node(std::u16string_view key, const PeBytes& value, std::uint16_t value_length, bool text,
                    const std::vector<PeBytes>& children) {
  PeBytes b(6, 0);
  append_utf16z(b, key);
  pad4(b);
  b.insert(b.end(), value.begin(), value.end());
  for (const auto& child : children) {
    pad4(b);
    b.insert(b.end(), child.begin(), child.end());
  }
  put16(b, 0, static_cast<std::uint16_t>(b.size()));
  put16(b, 2, value_length);
  put16(b, 4, text ? 1 : 0);
  return b;
}

inline std::u16string ascii16(std::string_view s) { return std::u16string(s.begin(), s.end()); }

}  // namespace pe_detail

inline PeBytes version_block(const VersionResource& r) {
  using namespace pe_detail;
  PeBytes fixed(52, 0);
  put32(fixed, 0, 0xFEEF04BD);
  put32(fixed, 4, 0x00010000);

  std::vector<PeBytes> strings;
  for (const auto& [key, value] : r.strings) {
    PeBytes v;
    append_utf16z(v, value);
    strings.push_back(node(key, v, static_cast<std::uint16_t>(value.size() + 1), true, {}));
  }
  PeBytes table = node(ascii16(r.table), {}, 0, true, strings);
  PeBytes string_info = node(u"StringFileInfo", {}, 0, true, {table});

  PeBytes pairs;
  for (const auto& [language, code_page] : r.translations) {
    put16(pairs, pairs.size(), language);
    put16(pairs, pairs.size(), code_page);
  }
  PeBytes var = node(u"Translation", pairs, static_cast<std::uint16_t>(pairs.size()), false, {});
  PeBytes var_info = node(u"VarFileInfo", {}, 0, true, {var});
  return node(u"VS_VERSION_INFO", fixed, 52, false, {string_info, var_info});
}

// A PE32+ image whose only section is .rsrc holding `version` (no resource directory at all without one).
inline PeBytes pe_image(const std::optional<VersionResource>& version) {
  using namespace pe_detail;
  constexpr std::uint32_t kPe = 0x40, kOptionalSize = 240, kRsrcFile = 0x200, kRsrcAddress = 0x1000;
  PeBytes b(kRsrcFile, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, kPe);
  b[kPe] = 'P';
  b[kPe + 1] = 'E';
  put16(b, kPe + 4, 0x8664);
  put16(b, kPe + 6, 1);
  put16(b, kPe + 20, kOptionalSize);
  put16(b, kPe + 22, 0x22);
  std::uint32_t opt = kPe + 24;
  put16(b, opt, 0x20b);
  put32(b, opt + 108, 16);

  PeBytes rsrc;
  if (version) {
    PeBytes block = version_block(*version);
    // Three directory levels of one entry each (type 16, name 1, language 0x409), the data entry, the block.
    put16(rsrc, 14, 1);
    put32(rsrc, 16, 16);
    put32(rsrc, 20, 0x80000000u | 0x18);
    put16(rsrc, 0x18 + 14, 1);
    put32(rsrc, 0x18 + 16, 1);
    put32(rsrc, 0x18 + 20, 0x80000000u | 0x30);
    put16(rsrc, 0x30 + 14, 1);
    put32(rsrc, 0x30 + 16, 0x409);
    put32(rsrc, 0x30 + 20, 0x48);
    put32(rsrc, 0x48, kRsrcAddress + 0x58);
    put32(rsrc, 0x48 + 4, static_cast<std::uint32_t>(block.size()));
    rsrc.resize(0x58);
    rsrc.insert(rsrc.end(), block.begin(), block.end());
    put32(b, opt + 112 + 16, kRsrcAddress);
    put32(b, opt + 112 + 20, static_cast<std::uint32_t>(rsrc.size()));
  }
  if (rsrc.empty()) rsrc.resize(16);
  std::uint32_t section = opt + kOptionalSize;
  const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
  for (int i = 0; i < 8; ++i) b[section + i] = static_cast<std::uint8_t>(name[i]);
  put32(b, section + 8, static_cast<std::uint32_t>(rsrc.size()));
  put32(b, section + 12, kRsrcAddress);
  put32(b, section + 16, static_cast<std::uint32_t>(rsrc.size()));
  put32(b, section + 20, kRsrcFile);
  b.insert(b.end(), rsrc.begin(), rsrc.end());
  return b;
}

// An executable whose version resource gives `description` as its FileDescription (US English, Unicode).
inline PeBytes pe_with_description(std::u16string description) {
  return pe_image(VersionResource{.strings = {{u"CompanyName", u"Zembra Test"}, {u"FileDescription", std::move(description)}}});
}

inline void write_pe(const std::filesystem::path& path, const PeBytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zembra::testing
