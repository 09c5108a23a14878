// Readers for compiled resources: the entries of a .res file, the ELF section that carries them
// in an executable, and the records inside (string tables, version blocks). All of them take
// outside bytes, check every length and offset against the data before reading, and give
// nothing rather than a partial answer when the data is malformed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorb {

inline constexpr std::uint16_t kResourceTypeIcon = 3;
inline constexpr std::uint16_t kResourceTypeDialog = 5;
inline constexpr std::uint16_t kResourceTypeString = 6;
inline constexpr std::uint16_t kResourceTypeGroupIcon = 14;
inline constexpr std::uint16_t kResourceTypeVersion = 16;

// A resource type or name: a number, or a UTF-16 text.
struct ResourceId {
  bool is_number = true;
  std::uint16_t number = 0;
  std::u16string text;

  [[nodiscard]] bool Is(std::uint16_t n) const { return is_number && number == n; }
};

struct ResourceEntry {
  ResourceId type;
  ResourceId name;
  std::uint16_t language = 0;
  std::span<const std::uint8_t> data;  // points into the bytes given to ParseResFile
};

// All entries of a .res file (the leading empty entry included), or nothing when any entry's
// header or data does not fit the bytes.
[[nodiscard]] std::optional<std::vector<ResourceEntry>> ParseResFile(std::span<const std::uint8_t> bytes);

// Reads `size` bytes at `offset` of a file into `out`; false when they are not all there.
using ReadAtFunction = std::function<bool(std::uint64_t offset, void* out, std::size_t size)>;

struct FileRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Where the section named `name` lies in a little-endian ELF file (32- or 64-bit) of
// `file_size` bytes; nothing when the file is not such an ELF file, has no such section with
// contents, or any header, table or the section itself lies outside the file.
[[nodiscard]] std::optional<FileRange> FindElfSection(std::uint64_t file_size, const ReadAtFunction& read_at,
                                                      std::string_view name);

// The VS_FIXEDFILEINFO value inside a VS_VERSIONINFO block: at most 52 bytes, as many as the
// block's value length says and its own length holds; nothing when the block is malformed.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> FindFixedFileInfo(
    std::span<const std::uint8_t> version_block);

// String `slot` (0 to 15) of a string-table block; nothing when the block is malformed. An empty
// slot gives the empty text.
[[nodiscard]] std::optional<std::u16string> FindStringInBlock(std::span<const std::uint8_t> block, unsigned slot);

struct DialogItemTemplate {
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  std::int16_t x = 0, y = 0, cx = 0, cy = 0;
  std::uint32_t id = 0;
  ResourceId window_class;  // number 0x82 or the text "STATIC" for a static control
  ResourceId title;
};

struct DialogTemplate {
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  std::int16_t x = 0, y = 0, cx = 0, cy = 0;
  std::u16string title;
  std::uint16_t font_points = 0;
  std::uint16_t font_weight = 0;
  std::u16string font_name;
  std::vector<DialogItemTemplate> items;
};

// An extended dialog template (DLGTEMPLATEEX and its DLGITEMTEMPLATEEX items); nothing when it
// is malformed or of the older form.
[[nodiscard]] std::optional<DialogTemplate> ParseDialogTemplate(std::span<const std::uint8_t> data);

}  // namespace quorb
