#include "platform/formats/pe_signature.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quorb {
namespace {

constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kCertificateTableIndex = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
constexpr std::uint16_t kCertificateRevision = 0x0200;
constexpr std::uint16_t kPkcsSignedData = 0x0002;
constexpr std::uint32_t kEntryHeaderSize = 8;  // WIN_CERTIFICATE: dwLength, wRevision, wCertificateType

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Where the image's headers say the certificate table lies (a file offset, not an address).
std::optional<FileRange> FindCertificateTable(std::uint64_t file_size, const ReadAtFunction& read_at) {
  std::array<std::uint8_t, 64> dos{};
  if (file_size < dos.size() || !read_at(0, dos.data(), dos.size()) || dos[0] != 'M' || dos[1] != 'Z') {
    return std::nullopt;
  }
  const std::uint64_t pe = Le32(&dos[0x3C]);
  // The signature, the file header, and the optional header up to its directories' count.
  std::array<std::uint8_t, 4 + 20 + 112> head{};
  if (pe > file_size || file_size - pe < head.size() || !read_at(pe, head.data(), head.size())) return std::nullopt;
  if (head[0] != 'P' || head[1] != 'E' || head[2] != 0 || head[3] != 0) return std::nullopt;
  const std::uint16_t optional_size = Le16(&head[4 + 16]);
  const std::uint8_t* optional = &head[4 + 20];
  std::uint32_t count_at = 0;
  switch (Le16(optional)) {
    case kPe32Magic:
      count_at = 92;
      break;
    case kPe32PlusMagic:
      count_at = 108;
      break;
    default:
      return std::nullopt;
  }
  const std::uint32_t directories_at = count_at + 4;
  const std::uint32_t entry_at = directories_at + kCertificateTableIndex * 8;
  if (Le32(optional + count_at) <= kCertificateTableIndex || optional_size < entry_at + 8) return std::nullopt;
  std::array<std::uint8_t, 8> entry{};
  const std::uint64_t entry_offset = pe + 4 + 20 + entry_at;
  if (file_size - pe < 4 + 20 + entry_at + entry.size() || !read_at(entry_offset, entry.data(), entry.size())) {
    return std::nullopt;
  }
  const FileRange table{Le32(&entry[0]), Le32(&entry[4])};
  if (table.size == 0 || table.offset > file_size || file_size - table.offset < table.size) return std::nullopt;
  return table;
}

// The length of the DER SEQUENCE at the start of `head` (its header included); nothing when it
// does not start with one of definite length.
std::optional<std::uint64_t> SequenceLength(const std::array<std::uint8_t, 6>& head) {
  if (head[0] != 0x30) return std::nullopt;
  if (head[1] < 0x80) return 2 + std::uint64_t{head[1]};
  const unsigned digits = head[1] & 0x7Fu;
  if (digits == 0 || digits > 4) return std::nullopt;  // indefinite, or longer than any table
  std::uint64_t length = 0;
  for (unsigned i = 0; i < digits; ++i) length = (length << 8) | head[2 + i];
  // DER writes a length in its fewest digits, and short lengths in the short form.
  if (head[2] == 0 || length < 0x80) return std::nullopt;
  return 2 + digits + length;
}

}  // namespace

std::optional<FileRange> FindSoleAuthenticodeSignature(std::uint64_t file_size, const ReadAtFunction& read_at) {
  const std::optional<FileRange> table = FindCertificateTable(file_size, read_at);
  // The table ends the file, as signing tools write it: no bytes after it to account for.
  if (!table || table->offset + table->size != file_size) return std::nullopt;
  if (table->size < kEntryHeaderSize + 6 || table->size % 8 != 0) return std::nullopt;

  std::array<std::uint8_t, kEntryHeaderSize + 6> head{};
  if (!read_at(table->offset, head.data(), head.size())) return std::nullopt;
  const std::uint32_t entry_length = Le32(&head[0]);
  if (Le16(&head[4]) != kCertificateRevision || Le16(&head[6]) != kPkcsSignedData) return std::nullopt;
  // One entry: a second one would start at the first one's length rounded up to 8.
  if (entry_length < kEntryHeaderSize || ((std::uint64_t{entry_length} + 7) & ~std::uint64_t{7}) != table->size) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 6> der_head{};
  std::copy(head.begin() + kEntryHeaderSize, head.end(), der_head.begin());
  const std::optional<std::uint64_t> der_length = SequenceLength(der_head);
  if (!der_length || *der_length > entry_length - kEntryHeaderSize) return std::nullopt;

  // What follows the signature up to the table's end: the zeros that align it, nothing more.
  const std::uint64_t der_end = table->offset + kEntryHeaderSize + *der_length;
  const std::uint64_t rest = table->offset + table->size - der_end;
  if (rest >= 8) return std::nullopt;
  std::array<std::uint8_t, 8> padding{};
  if (rest > 0 && !read_at(der_end, padding.data(), static_cast<std::size_t>(rest))) return std::nullopt;
  for (std::uint64_t i = 0; i < rest; ++i) {
    if (padding[i] != 0) return std::nullopt;
  }
  return FileRange{table->offset + kEntryHeaderSize, *der_length};
}

}  // namespace quorb
