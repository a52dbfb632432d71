/*
 * Finds the version resource of a PE image and pulls its FileDescription string through a
 * caller-supplied reader. read_headers parses the DOS header, COFF header, optional header and
 * section table into an Image that holds the resource directory's address and the sections;
 * file_offset turns mapped addresses into file offsets through that table. read_version_block then
 * walks three directory levels (type, name, language) down to the data entry and reads the block.
 * description_in_block walks the node tree inside the block: the first Translation entry names the
 * string table whose FileDescription is returned. Each step reads its own small piece, capped at
 * kMaxVersionBlockBytes, and any failure gives none.
 */
#include "platform/pe_version.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace zembra::pe {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kResourceTypeVersion = 16;  // RT_VERSION
constexpr std::uint32_t kVersionInfoId = 1;         // VS_VERSION_INFO
constexpr std::uint32_t kHighBit = 0x80000000u;
// The Windows loader refuses more sections than this; a larger count is a damaged or hostile header.
constexpr std::size_t kMaxSections = 96;
// Version resources have a handful of names and languages; a longer list is not worth reading.
constexpr std::size_t kMaxDirectoryEntries = 1024;

// No bounds check here: each caller has read or checked enough bytes at `at` beforehand.
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Caps every read so that a header field cannot force a huge allocation; the buffer is sized
// before the read, so a short file fails through `read`.
std::optional<Bytes> read_bytes(const ReadAt& read, std::uint64_t offset, std::size_t size) {
  if (size > kMaxVersionBlockBytes) return std::nullopt;
  Bytes out(size);
  if (!read(offset, out)) return std::nullopt;
  return out;
}

struct Section {
  std::uint32_t address = 0;  // where it is mapped (relative to the image base)
  std::uint32_t mapped_size = 0;
  std::uint32_t file_size = 0;
  std::uint32_t file_offset = 0;
};

struct Image {
  std::uint32_t resources = 0;  // the address of the resource directory, 0 when there is none
  std::vector<Section> sections;
};

// Where `size` bytes mapped at `address` lie in the file: inside one section's file data, or nowhere.
std::optional<std::uint64_t> file_offset(const Image& image, std::uint32_t address, std::uint32_t size) {
  for (const auto& s : image.sections) {
    // A section covers the larger of its mapped and file sizes, so an address inside the mapping
    // but past the file data is matched here and then rejected below, rather than looked for in
    // later sections.
    std::uint64_t span = std::max(s.mapped_size, s.file_size);
    // The subtraction happens only after address >= s.address, so the unsigned difference cannot
    // wrap.
    if (address < s.address || address - s.address >= span) continue;
    std::uint64_t inside = address - s.address;
    // Both values are 32-bit values widened to 64 bits, so the sum cannot overflow; inside 0x1F8
    // with size 16 in a 0x200-byte section gives 0x208 and fails.
    if (inside + size > s.file_size) return std::nullopt;
    return static_cast<std::uint64_t>(s.file_offset) + inside;
  }
  return std::nullopt;
}

std::optional<Image> read_headers(const ReadAt& read) {
  auto dos = read_bytes(read, 0, 64);
  if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z') return std::nullopt;
  // The DOS header's field at 0x3C gives the file offset of the PE signature.
  std::uint64_t pe = le32(*dos, 0x3C);
  auto coff = read_bytes(read, pe, 24);
  if (!coff || std::memcmp(coff->data(), "PE\0\0", 4) != 0) return std::nullopt;
  // The COFF fields follow the 4-byte signature: the section count at 6 and the optional header
  // size at 20.
  std::size_t section_count = le16(*coff, 6);
  std::size_t optional_size = le16(*coff, 20);
  if (section_count == 0 || section_count > kMaxSections) return std::nullopt;

  auto optional = read_bytes(read, pe + 24, optional_size);
  // The size check comes after the read because a read of zero bytes succeeds.
  if (!optional || optional_size < 2) return std::nullopt;
  std::uint16_t magic = le16(*optional, 0);
  // 0x10b is PE32 and 0x20b is PE32+; the wider fields of the 64-bit header move
  // NumberOfRvaAndSizes from 92 to 108, and any other magic is refused.
  std::size_t count_at = magic == 0x10b ? 92 : magic == 0x20b ? 108 : 0;
  if (count_at == 0 || count_at + 4 > optional_size) return std::nullopt;
  std::size_t directories_at = count_at + 4;
  constexpr std::size_t kResourceEntry = 2;
  // Data directories are 8 bytes each (address, then size) and entry 2 is the resource table, so
  // for PE32 it sits at 96 + 16 = 112.
  std::size_t resource_at = directories_at + kResourceEntry * 8;
  // The header must declare more than two directories, or the resource entry is not among them.
  if (le32(*optional, count_at) <= kResourceEntry || resource_at + 8 > optional_size) return std::nullopt;

  Image image;
  image.resources = le32(*optional, resource_at);
  if (image.resources == 0) return std::nullopt;
  // Section headers are 40 bytes each and follow the optional header directly; with at most 96
  // sections this read stays within 3840 bytes.
  auto table = read_bytes(read, pe + 24 + optional_size, section_count * 40);
  if (!table) return std::nullopt;
  for (std::size_t i = 0; i < section_count; ++i) {
    std::size_t at = i * 40;
    // The fields are taken in Section order: VirtualAddress at 12, VirtualSize at 8, SizeOfRawData
    // at 16 and PointerToRawData at 20.
    image.sections.push_back(Section{le32(*table, at + 12), le32(*table, at + 8), le32(*table, at + 16),
                                     le32(*table, at + 20)});
  }
  return image;
}

struct DirectoryEntry {
  std::uint32_t name = 0;    // an id, or (high bit set) the offset of a name
  std::uint32_t target = 0;  // (high bit set) a subdirectory, else a data entry; relative to the resource root
};

std::optional<std::vector<DirectoryEntry>> read_directory(const ReadAt& read, const Image& image,
                                                          std::uint32_t offset) {
  // Guards the 32-bit sum resources + offset against wrapping.
  if (offset > UINT32_MAX - image.resources) return std::nullopt;
  auto at = file_offset(image, image.resources + offset, 16);
  if (!at) return std::nullopt;
  auto header = read_bytes(read, *at, 16);
  if (!header) return std::nullopt;
  // Named entries and id entries share one array after the 16-byte header, so their two counts are
  // added; capping the total means a long list is read only in part.
  std::size_t count = std::min<std::size_t>(std::size_t{le16(*header, 12)} + le16(*header, 14), kMaxDirectoryEntries);
  // The header and all entries are mapped again as one range, so the whole array must lie in one
  // section's file data; count * 8 is at most 8192, so the 32-bit size cannot wrap.
  auto entries_at = file_offset(image, image.resources + offset, static_cast<std::uint32_t>(16 + count * 8));
  if (!entries_at) return std::nullopt;
  auto raw = read_bytes(read, *entries_at + 16, count * 8);
  if (!raw) return std::nullopt;
  std::vector<DirectoryEntry> entries;
  for (std::size_t i = 0; i < count; ++i) entries.push_back(DirectoryEntry{le32(*raw, i * 8), le32(*raw, i * 8 + 4)});
  return entries;
}

// Only entries that point at subdirectories count. A name entry has its high bit set and so never
// equals the small ids asked for; named resources are reached only through the first-entry result
// given when no id is passed.
const DirectoryEntry* find_subdirectory(const std::vector<DirectoryEntry>& entries, std::optional<std::uint32_t> id) {
  const DirectoryEntry* first = nullptr;
  for (const auto& e : entries) {
    if (!(e.target & kHighBit)) continue;
    if (id && e.name == *id) return &e;
    if (!first) first = &e;
  }
  return id ? nullptr : first;
}

// The version block: RT_VERSION, then the name VS_VERSION_INFO (else the first name), then the first language.
std::optional<Bytes> read_version_block(const ReadAt& read, const Image& image) {
  auto types = read_directory(read, image, 0);
  if (!types) return std::nullopt;
  const DirectoryEntry* type = find_subdirectory(*types, kResourceTypeVersion);
  if (!type) return std::nullopt;
  // A target with the high bit set is a subdirectory offset relative to the resource root, so the
  // bit is masked off before reading.
  auto names = read_directory(read, image, type->target & ~kHighBit);
  if (!names || names->empty()) return std::nullopt;
  const DirectoryEntry* name = find_subdirectory(*names, kVersionInfoId);
  // A version resource stored under another id, or under a name, is still accepted through the
  // first subdirectory.
  if (!name) name = find_subdirectory(*names, std::nullopt);
  if (!name) return std::nullopt;
  auto languages = read_directory(read, image, name->target & ~kHighBit);
  // The language level must point straight at a data entry, not at another directory.
  if (!languages || languages->empty() || (languages->front().target & kHighBit)) return std::nullopt;

  std::uint32_t data_entry = languages->front().target;
  if (data_entry > UINT32_MAX - image.resources) return std::nullopt;
  auto entry_at = file_offset(image, image.resources + data_entry, 16);
  if (!entry_at) return std::nullopt;
  auto entry = read_bytes(read, *entry_at, 16);
  if (!entry) return std::nullopt;
  // The data entry holds the block's mapped address at 0 and its size at 4; the size is capped, so
  // an oversized block is read only in part and its nodes are clipped to that limit.
  std::uint32_t size = std::min<std::uint32_t>(le32(*entry, 4), kMaxVersionBlockBytes);
  // Unlike directory offsets, this address is relative to the image base, not to the resource
  // root.
  auto block_at = file_offset(image, le32(*entry, 0), size);
  if (!block_at) return std::nullopt;
  return read_bytes(read, *block_at, size);
}

// One node of the version tree: wLength, wValueLength, wType, a NUL-terminated UTF-16 key, then the value and
// the children, each starting on a 4-byte boundary.
struct Node {
  // Every offset here is a position in the block; end is clipped to the parent's limit, and
  // value_bytes already counts bytes.
  std::size_t end = 0;
  std::u16string key;
  std::size_t value = 0;
  std::size_t value_bytes = 0;
  std::size_t children = 0;
};

std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

std::optional<Node> read_node(const Bytes& b, std::size_t at, std::size_t limit) {
  // Written so that at > limit cannot make limit - at wrap; a node needs room for its 6-byte
  // header.
  if (at > limit || limit - at < 6) return std::nullopt;
  std::size_t length = le16(b, at);
  // With wLength of at least 6 and at least 6 bytes left before limit, end always lies at least 6
  // bytes past at.
  if (length < 6) return std::nullopt;
  Node node;
  node.end = std::min(limit, at + length);
  std::size_t value_length = le16(b, at + 2);
  // wType 1 marks text, whose wValueLength counts UTF-16 units rather than bytes, hence the
  // doubling below.
  bool text = le16(b, at + 4) == 1;
  std::size_t p = at + 6;
  for (;; p += 2) {
    // A key whose NUL does not fall inside the node fails the whole node.
    if (p + 2 > node.end) return std::nullopt;
    char16_t unit = static_cast<char16_t>(le16(b, p));
    if (unit == 0) break;
    node.key.push_back(unit);
  }
  // For VS_VERSION_INFO at offset 0, the 15-unit key puts its NUL at 36, so p + 2 = 38 rounds up
  // to a value start of 40; clipping to end keeps lying lengths inside the node.
  node.value = std::min(align4(p + 2), node.end);
  node.value_bytes = std::min(value_length * (text ? 2 : 1), node.end - node.value);
  node.children = std::min(align4(node.value + node.value_bytes), node.end);
  return node;
}

bool key_is(const std::u16string& key, std::string_view ascii) {
  if (key.size() != ascii.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char16_t k = key[i];
    // Only ASCII letters are folded; any other unit must match exactly, and each char of `ascii`
    // is compared as its unsigned byte.
    if (k >= u'A' && k <= u'Z') k = static_cast<char16_t>(k - u'A' + u'a');
    char a = ascii[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (k != static_cast<unsigned char>(a)) return false;
  }
  return true;
}

// The first child of `parent` whose key equals `key` ignoring ASCII case.
std::optional<Node> find_child(const Bytes& b, const Node& parent, std::string_view key) {
  std::size_t at = parent.children;
  while (at < parent.end) {
    auto child = read_node(b, at, parent.end);
    if (!child) return std::nullopt;
    if (key_is(child->key, key)) return child;
    std::size_t next = align4(child->end);
    // Stops when the next offset does not move forward, so a bad length cannot make the walk loop.
    if (next <= at) return std::nullopt;
    at = next;
  }
  return std::nullopt;
}

std::string hex4(std::uint16_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out(4, '0');
  // Fills four lowercase hex digits from the right, padding with zeros: 0x409 becomes "0409".
  for (int i = 3; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  return out;
}

std::optional<std::u16string> description_in_block(const Bytes& b) {
  auto root = read_node(b, 0, b.size());
  if (!root || !key_is(root->key, "VS_VERSION_INFO")) return std::nullopt;
  auto var_info = find_child(b, *root, "VarFileInfo");
  if (!var_info) return std::nullopt;
  auto translation = find_child(b, *var_info, "Translation");
  // Fewer than 4 value bytes cannot hold one language and code-page pair.
  if (!translation || translation->value_bytes < 4) return std::nullopt;
  // The table key is the language, then the code page: 0x0409 and 0x04b0 give "040904b0". key_is
  // ignores case, so tables named in uppercase hex still match.
  std::string table = hex4(le16(b, translation->value)) + hex4(le16(b, translation->value + 2));

  auto string_info = find_child(b, *root, "StringFileInfo");
  if (!string_info) return std::nullopt;
  auto strings = find_child(b, *string_info, table);
  if (!strings) return std::nullopt;
  auto description = find_child(b, *strings, "FileDescription");
  if (!description || description->value_bytes < 2) return std::nullopt;
  std::u16string value;
  // Reads whole UTF-16 units inside the value and stops at the first NUL, so a value without a
  // terminator ends at its length.
  for (std::size_t p = description->value; p + 2 <= description->value + description->value_bytes; p += 2) {
    char16_t unit = static_cast<char16_t>(le16(b, p));
    if (unit == 0) break;
    value.push_back(unit);
  }
  return value;
}

}  // namespace

std::optional<std::u16string> version_file_description(const ReadAt& read) {
  auto image = read_headers(read);
  if (!image) return std::nullopt;
  auto block = read_version_block(read, *image);
  if (!block) return std::nullopt;
  return description_in_block(*block);
}

std::optional<std::u16string> version_file_description(std::span<const std::uint8_t> image) {
  // The span (a pointer and a size) is captured by value, so the bytes it views must stay alive
  // for this call.
  return version_file_description([image](std::uint64_t offset, std::span<std::uint8_t> into) {
    // The offset is checked before the subtraction so that it cannot wrap; a read that ends
    // exactly at the end of the image is allowed.
    if (offset > image.size() || image.size() - offset < into.size()) return false;
    std::copy_n(image.data() + offset, into.size(), into.data());
    return true;
  });
}

}  // namespace zembra::pe
