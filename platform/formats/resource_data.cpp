/*
 * Bounds-checked readers for compiled resource data; every little-endian read through Read16/32/64
 * comes after its offset is checked. ParseResFile walks a .res file entry by entry, reading TYPE
 * and NAME with ReadId and returning spans into the caller's bytes. FindElfSection fetches the ELF
 * header, the section table and then only candidate names through the caller's read_at.
 * FindFixedFileInfo, FindStringInBlock and ParseDialogTemplate read records inside such entries;
 * the dialog reader reuses ReadId through ReadDialogField.
 */
#include "platform/formats/resource_data.h"

#include <cstring>

namespace quorb {
namespace {

// Little-endian reads at an offset already checked against the data.
std::uint16_t Read16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}
std::uint32_t Read32(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
         (static_cast<std::uint32_t>(d[at + 2]) << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}
std::uint64_t Read64(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint64_t>(Read32(d, at)) | (static_cast<std::uint64_t>(Read32(d, at + 4)) << 32);
}

// Rounds up to a multiple of 4: 37 gives 40, 40 stays 40.
std::size_t Align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// A TYPE or NAME field starting at `at`, ending before `end`; advances `at` past it (WORD aligned).
std::optional<ResourceId> ReadId(std::span<const std::uint8_t> d, std::size_t& at, std::size_t end) {
  if (at + 2 > end) return std::nullopt;
  ResourceId id;
  if (Read16(d, at) == 0xFFFF) {
    if (at + 4 > end) return std::nullopt;
    id.number = Read16(d, at + 2);
    at += 4;
    return id;
  }
  id.is_number = false;
  while (true) {
    if (at + 2 > end) return std::nullopt;
    const std::uint16_t unit = Read16(d, at);
    at += 2;
    if (unit == 0) break;
    id.text += static_cast<char16_t>(unit);
  }
  return id;
}

}  // namespace

std::optional<std::vector<ResourceEntry>> ParseResFile(std::span<const std::uint8_t> bytes) {
  std::vector<ResourceEntry> entries;
  std::size_t at = 0;
  // An empty input is an empty list, not a failure.
  while (at < bytes.size()) {
    if (bytes.size() - at < 8) return std::nullopt;
    const std::uint32_t data_size = Read32(bytes, at);
    const std::uint32_t header_size = Read32(bytes, at + 4);
    // The smallest header: two sizes, two numeric ids, and the 16 bytes of fixed fields.
    if (header_size < 32 || header_size > bytes.size() - at) return std::nullopt;
    const std::size_t header_end = at + header_size;
    std::size_t field = at + 8;
    auto type = ReadId(bytes, field, header_end);
    if (!type) return std::nullopt;
    auto name = ReadId(bytes, field, header_end);
    if (!name) return std::nullopt;
    // The 16 fixed bytes start at the next multiple of 4 after the ids; ids long enough to push
    // them past the header fail here.
    field = Align4(field);
    if (field > header_end || header_end - field < 16) return std::nullopt;
    ResourceEntry entry;
    entry.type = std::move(*type);
    entry.name = std::move(*name);
    // The language lies 6 bytes into the fixed fields, after a 4-byte and a 2-byte field.
    entry.language = Read16(bytes, field + 6);
    if (data_size > bytes.size() - header_end) return std::nullopt;
    entry.data = bytes.subspan(header_end, data_size);
    entries.push_back(std::move(entry));
    const std::size_t next = header_end + data_size;
    // If the padding runs past the end, `at` reaches the size and the loop ends with what was
    // read: 5 bytes of data ending the file at 37 align to 40.
    at = Align4(next);
  }
  return entries;
}

std::optional<FileRange> FindElfSection(std::uint64_t file_size, const ReadAtFunction& read_at, std::string_view name) {
  std::uint8_t ident[64] = {};
  // 52 bytes is the 32-bit ELF header and 64 the 64-bit one. A 32-bit file under 64 bytes gets 52
  // read, and the 32-bit offsets below reach no further.
  if (file_size < 52 || !read_at(0, ident, file_size >= 64 ? 64 : 52)) return std::nullopt;
  if (std::memcmp(ident,
                  "\x7F"
                  "ELF",
                  4) != 0 ||
      ident[5] != 1 /* little-endian */)
    return std::nullopt;
  const bool is64 = ident[4] == 2;
  if (!is64 && ident[4] != 1) return std::nullopt;
  if (is64 && file_size < 64) return std::nullopt;
  const std::span<const std::uint8_t> h(ident, 64);

  // Section table offset, entry size, entry count and names-section index, at each class's
  // offsets.
  const std::uint64_t shoff = is64 ? Read64(h, 0x28) : Read32(h, 0x20);
  const std::uint16_t shentsize = Read16(h, is64 ? 0x3A : 0x2E);
  const std::uint16_t shnum = Read16(h, is64 ? 0x3C : 0x30);
  const std::uint16_t shstrndx = Read16(h, is64 ? 0x3E : 0x32);
  const std::size_t entry_size = is64 ? 64 : 40;
  // Entries are strided by shentsize and may hold more than the fields read. At most 65535 × 65535
  // bytes, checked against the file before allocating.
  if (shnum == 0 || shentsize < entry_size || shstrndx >= shnum) return std::nullopt;
  const std::uint64_t table_size = static_cast<std::uint64_t>(shnum) * shentsize;
  if (shoff > file_size || table_size > file_size - shoff) return std::nullopt;

  std::vector<std::uint8_t> table(static_cast<std::size_t>(table_size));
  if (!read_at(shoff, table.data(), table.size())) return std::nullopt;
  const std::span<const std::uint8_t> t(table);

  struct Section {
    std::uint32_t name;
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t size;
  };
  auto section = [&](std::size_t index) {
    const std::size_t at = index * shentsize;
    return is64 ? Section{Read32(t, at), Read32(t, at + 4), Read64(t, at + 0x18), Read64(t, at + 0x20)}
                : Section{Read32(t, at), Read32(t, at + 4), Read32(t, at + 0x10), Read32(t, at + 0x14)};
  };
  auto within_file = [&](const Section& s) { return s.offset <= file_size && s.size <= file_size - s.offset; };

  const Section strings = section(shstrndx);
  constexpr std::uint32_t kNoBits = 8;
  // Type 8 marks a section with no file contents.
  if (strings.type == kNoBits || !within_file(strings)) return std::nullopt;
  // Section names are short; the names table need not be read whole.
  for (std::size_t i = 0; i < shnum; ++i) {
    const Section s = section(i);
    if (s.type == kNoBits || s.name >= strings.size) continue;
    // Only name.size() + 1 bytes are read per entry, the name and its NUL. So a section ".rsrc"
    // matches neither ".rsr", whose NUL falls on the 'c', nor ".rsrc2".
    const std::uint64_t room = strings.size - s.name;
    if (room < name.size() + 1) continue;
    char found[64];
    if (name.size() + 1 > sizeof(found)) return std::nullopt;
    if (!read_at(strings.offset + s.name, found, name.size() + 1)) return std::nullopt;
    if (std::memcmp(found, name.data(), name.size()) != 0 || found[name.size()] != '\0') continue;
    // The first matching entry decides; one reaching past the file gives nothing rather than a
    // later match.
    if (!within_file(s)) return std::nullopt;
    return FileRange{s.offset, s.size};
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> FindFixedFileInfo(std::span<const std::uint8_t> block) {
  static constexpr char16_t kKey[] = u"VS_VERSION_INFO";
  constexpr std::size_t kKeyBytes = sizeof(kKey);  // with its NUL
  if (block.size() < 6) return std::nullopt;
  const std::uint16_t length = Read16(block, 0);
  const std::uint16_t value_length = Read16(block, 2);
  // kKeyBytes is 32 (15 units and a NUL), so wLength must be at least 38. The key, read from
  // offset 6, is compared with its NUL.
  if (length > block.size() || length < 6 + kKeyBytes) return std::nullopt;
  for (std::size_t i = 0; i < kKeyBytes / 2; ++i) {
    if (Read16(block, 6 + 2 * i) != static_cast<std::uint16_t>(kKey[i])) return std::nullopt;
  }
  // The value starts at Align4(38) = 40, so a 52-byte value needs a wLength of at least 92.
  const std::size_t value_at = Align4(6 + kKeyBytes);
  if (value_at > length) return std::nullopt;
  std::size_t count = value_length < 52 ? value_length : 52;
  if (count > length - value_at) return std::nullopt;
  return block.subspan(value_at, count);
}

// A block is 16 strings in a row, each a 16-bit unit count and that many UTF-16 units with no
// terminator. Reaching slot n means walking and checking the n before it: with counts 0 and 2,
// slot 1 is read from byte 4.
std::optional<std::u16string> FindStringInBlock(std::span<const std::uint8_t> block, unsigned slot) {
  if (slot > 15) return std::nullopt;
  std::size_t at = 0;
  for (unsigned i = 0; i <= slot; ++i) {
    if (at + 2 > block.size()) return std::nullopt;
    const std::size_t units = Read16(block, at);
    at += 2;
    if (units * 2 > block.size() - at) return std::nullopt;
    if (i == slot) {
      std::u16string text(units, u'\0');
      for (std::size_t k = 0; k < units; ++k) text[k] = static_cast<char16_t>(Read16(block, at + 2 * k));
      return text;
    }
    at += units * 2;
  }
  return std::nullopt;
}

namespace {

// Reads a dialog's menu, class or title field: 0, 0xFFFF plus a number, or a NUL-ended text.
std::optional<ResourceId> ReadDialogField(std::span<const std::uint8_t> d, std::size_t& at) {
  // A leading 0 is an absent field, returned as an empty text id; otherwise ReadId reads it with
  // the whole data as the limit.
  if (at + 2 > d.size()) return std::nullopt;
  ResourceId id;
  const std::uint16_t first = Read16(d, at);
  if (first == 0) {
    id.is_number = false;
    at += 2;
    return id;
  }
  return ReadId(d, at, d.size());
}

}  // namespace

std::optional<DialogTemplate> ParseDialogTemplate(std::span<const std::uint8_t> d) {
  constexpr std::uint32_t kSetFont = 0x40;
  // A DLGTEMPLATEEX begins with version 1 and 0xFFFF; the older form does not. Its fixed part runs
  // to 26: ex-style at 8, style at 12, item count at 16, then x, y, cx, cy.
  if (d.size() < 26 || Read16(d, 0) != 1 || Read16(d, 2) != 0xFFFF) return std::nullopt;
  DialogTemplate t;
  t.ex_style = Read32(d, 8);
  t.style = Read32(d, 12);
  const std::uint16_t count = Read16(d, 16);
  t.x = static_cast<std::int16_t>(Read16(d, 18));
  t.y = static_cast<std::int16_t>(Read16(d, 20));
  t.cx = static_cast<std::int16_t>(Read16(d, 22));
  t.cy = static_cast<std::int16_t>(Read16(d, 24));
  std::size_t at = 26;
  if (!ReadDialogField(d, at) || !ReadDialogField(d, at)) return std::nullopt;  // menu, class
  auto title = ReadDialogField(d, at);
  if (!title) return std::nullopt;
  t.title = title->text;
  // Only with this style do point size, weight, two one-byte fields and a face name follow the
  // title.
  if (t.style & kSetFont) {
    if (at + 6 > d.size()) return std::nullopt;
    t.font_points = Read16(d, at);
    t.font_weight = Read16(d, at + 2);
    at += 6;  // points, weight, italic, charset
    auto face = ReadDialogField(d, at);
    if (!face) return std::nullopt;
    t.font_name = face->text;
  }
  // If the data holds fewer items than `count` declares, the whole template is refused.
  for (std::uint16_t i = 0; i < count; ++i) {
    // Aligning can pass the end, hence the at > d.size() check before subtracting.
    at = Align4(at);
    if (at > d.size() || d.size() - at < 24) return std::nullopt;
    DialogItemTemplate item;
    item.ex_style = Read32(d, at + 4);
    item.style = Read32(d, at + 8);
    item.x = static_cast<std::int16_t>(Read16(d, at + 12));
    item.y = static_cast<std::int16_t>(Read16(d, at + 14));
    item.cx = static_cast<std::int16_t>(Read16(d, at + 16));
    item.cy = static_cast<std::int16_t>(Read16(d, at + 18));
    item.id = Read32(d, at + 20);
    at += 24;
    auto window_class = ReadDialogField(d, at);
    if (!window_class) return std::nullopt;
    auto item_title = ReadDialogField(d, at);
    if (!item_title) return std::nullopt;
    if (at + 2 > d.size()) return std::nullopt;
    // The extra creation data is skipped once its length fits what remains.
    const std::size_t extra = Read16(d, at);
    at += 2;
    if (extra > d.size() - at) return std::nullopt;
    at += extra;
    item.window_class = std::move(*window_class);
    item.title = std::move(*item_title);
    t.items.push_back(std::move(item));
  }
  return t;
}

}  // namespace quorb
