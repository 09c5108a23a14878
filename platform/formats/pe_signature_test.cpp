/*
 * Builds program images in memory, each a signed layout with at most a few fields changed, and
 * checks which of them FindSoleAuthenticodeSignature accepts and where it puts the signature.
 * Image::Render lays out the DOS header, the PE headers and filler up to byte 1024, then the
 * certificate table and any bytes after it. ReaderOf serves reads from that string, and Find joins
 * the two to the function under test. Every accepted layout must give the signature at offset
 * 1032, just past the entry's 8-byte header; refused layouts and cut-short files must give
 * nothing.
 */
#include "platform/formats/pe_signature.h"

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace quorb {
namespace {

// Both writers store little-endian, as PE fields are stored, and `s` must already hold the bytes
// at `at` and after.
void Put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A program image as signing tools leave it: headers, code, and at the end the certificate table
// with one entry holding the signature. Each field can be made wrong.
struct Image {
  std::string mz = "MZ";
  std::uint32_t pe_at = 64;
  std::int64_t pe_word = -1;  // where the DOS header says the headers are, unless set
  std::string pe = std::string("PE\0\0", 4);
  std::uint16_t magic = 0x20B;  // PE32+
  std::uint32_t directories = 16;
  int optional_size = -1;  // the magic's full size unless set
  std::uint16_t revision = 0x0200;
  std::uint16_t type = 0x0002;
  // 1204 bytes in all: four of tag and length, then 1200 of content.
  std::string der = Sequence(1200);
  std::string inside;  // after the signature, counted in the entry's length
  bool padding_counted = true;
  // Eight zeros here means the computed alignment, so a case that wants eight extra zero bytes
  // puts them in `inside` instead.
  std::string padding = Zeros(8);                   // up to a multiple of 8 unless set
  std::string after;                                // after the table
  std::int64_t table_offset = -1, table_size = -1;  // the headers' word unless set

  static std::string Zeros(std::size_t n) { return std::string(n, '\0'); }
  // A DER SEQUENCE of `content` bytes, its length in the long form of two digits.
  static std::string Sequence(std::size_t content) {
    // The two length bytes are big-endian, so `content` must stay below 65536.
    std::string s = "\x30\x82";
    s += static_cast<char>(content >> 8);
    s += static_cast<char>(content & 0xFF);
    return s + std::string(content, 'S');
  }

  [[nodiscard]] std::string Render() const {
    const bool plus = magic == 0x20B;
    // This is only the size the COFF header declares; the bytes written below are always the
    // magic's full size, so a smaller optional_size makes the headers claim less than is there.
    const std::size_t optional = optional_size >= 0 ? static_cast<std::size_t>(optional_size) : (plus ? 240 : 224);
    std::string file(pe_at, '\0');
    file.replace(0, mz.size(), mz);
    // The word at 0x3C tells where the PE headers start; a pe_word past the file's end makes it
    // point nowhere.
    Put32(file, 0x3C, static_cast<std::uint32_t>(pe_word >= 0 ? pe_word : pe_at));
    file += pe;
    const std::size_t coff = file.size();
    file += std::string(20, '\0');
    Put16(file, coff, 0x8664);
    // Offset 16 of the 20-byte COFF header holds the optional header's declared size.
    Put16(file, coff + 16, static_cast<std::uint16_t>(optional));
    const std::size_t opt = file.size();
    file += std::string(plus ? 240 : 224, '\0');
    Put16(file, opt, magic);
    // The count of data directories sits 108 bytes into a PE32+ optional header and 92 into a PE32
    // one; the directories follow it at 8 bytes each, and the certificate table's is the fifth,
    // hence 4 + 4 * 8.
    const std::size_t count_at = opt + (plus ? 108 : 92);
    Put32(file, count_at, directories);
    const std::size_t certificate_entry = count_at + 4 + 4 * 8;
    // The table starts at 1024 unless table_offset is set, which is why accepted cases expect the
    // signature at 1024 + 8.
    file.resize(1024, '\x90');  // the code

    std::string entry(8, '\0');
    entry += der + inside;
    std::string pad = padding;
    // With the default 1204-byte signature the entry is 8 + 1204 = 1212 bytes, so 4 zeros bring it
    // to 1216; with Sequence(1204) it is 1216 already and no padding is added.
    if (pad == Zeros(8)) pad = Zeros((8 - entry.size() % 8) % 8);
    // With padding_counted off, the length word stops at the signature (1212 by default), while
    // the table size written below still covers the padding.
    Put32(entry, 0, static_cast<std::uint32_t>(entry.size() + (padding_counted ? pad.size() : 0)));
    Put16(entry, 4, revision);
    Put16(entry, 6, type);
    entry += pad;
    Put32(file, certificate_entry, static_cast<std::uint32_t>(table_offset >= 0 ? table_offset : file.size()));
    Put32(file, certificate_entry + 4, static_cast<std::uint32_t>(table_size >= 0 ? table_size : entry.size()));
    return file + entry + after;
  }
};

// The reader holds `file` by reference, so the string must outlive it; comparing `size` with size
// - offset, after checking the offset, keeps a huge offset or size from wrapping around.
ReadAtFunction ReaderOf(const std::string& file) {
  return [&file](std::uint64_t offset, void* out, std::size_t size) {
    if (offset > file.size() || size > file.size() - offset) return false;
    std::memcpy(out, file.data() + offset, size);
    return true;
  };
}

std::optional<FileRange> Find(const Image& image) {
  // `file` lives until the search returns, as the reader's reference needs.
  const std::string file = image.Render();
  return FindSoleAuthenticodeSignature(file.size(), ReaderOf(file));
}

TEST(PeSignatureTest, TheSignatureIsFoundWhereSigningToolsPutIt) {
  struct Case {
    const char* what;
    std::function<void(Image&)> change;
  };
  const Case cases[] = {
      {"its padding counted in the entry's length (osslsigncode)", [](Image&) {}},
      {"its padding after the entry's length", [](Image& i) { i.padding_counted = false; }},
      {"a length that needs no padding", [](Image& i) { i.der = Image::Sequence(1204); }},
      {"a 32-bit program", [](Image& i) { i.magic = 0x10B; }},
  };
  for (const Case& c : cases) {
    Image image;
    c.change(image);
    const std::optional<FileRange> found = Find(image);
    ASSERT_TRUE(found.has_value()) << c.what;
    EXPECT_EQ(found->offset, 1024u + 8) << c.what;
    // The range covers the DER bytes only, never the padding after them.
    EXPECT_EQ(found->size, image.der.size()) << c.what;
  }
}

TEST(PeSignatureTest, ATableThatHoldsMoreThanTheSignatureOrIsNoneIsRefused) {
  struct Case {
    const char* what;
    std::function<void(Image&)> change;
  };
  const Case cases[] = {
      // Bytes the signature does not cover, which the program that runs could read.
      {"data after the signature in its entry", [](Image& i) { i.inside = "unsigned payload"; }},
      {"data after the signature, past the entry's length",
       [](Image& i) {
         // With the length uncounted, the entry's length ends at 1212 and these 28 bytes lie
         // inside the table but past that length.
         i.padding_counted = false;
         i.padding = std::string(4, '\0') + "unsigned payload" + std::string(8, '\0');
       }},
      {"eight zero bytes more than the alignment", [](Image& i) { i.inside = Image::Zeros(8); }},
      {"padding that is not zeros", [](Image& i) { i.padding = "\x01\x02\x03\x04"; }},
      {"a second entry",
       [](Image& i) {
         // A second 16-byte entry after the first; the table size grows from 1216 to 1232 so that
         // the headers cover it.
         i.after = std::string("\x10\0\0\0\0\x02\x02\0", 8) + "payload!";
         i.table_size = 1216 + 16;
       }},
      {"bytes after the table", [](Image& i) { i.after = "payload!"; }},
      {"a table that the headers make longer than the file", [](Image& i) { i.table_size = 1216 + 8; }},
      {"a table that starts after the file", [](Image& i) { i.table_offset = 1 << 20; }},
      {"no table", [](Image& i) { i.table_size = 0; }},
      {"a directory count that stops before the table", [](Image& i) { i.directories = 4; }},
      {"an optional header too short to hold the table's entry", [](Image& i) { i.optional_size = 112 + 36; }},
      {"an entry of revision 1.0", [](Image& i) { i.revision = 0x0100; }},
      {"an entry of bare X.509 certificates", [](Image& i) { i.type = 0x0001; }},
      {"a signature that is not a SEQUENCE", [](Image& i) { i.der[0] = '\x31'; }},
      {"a signature of indefinite length", [](Image& i) { i.der[1] = '\x80'; }},
      {"a length written in more digits than it needs",
       [](Image& i) { i.der = std::string("\x30\x83\x00\x04\xac", 5) + std::string(1196, 'S'); }},
      {"a signature longer than its entry", [](Image& i) { i.der = Image::Sequence(1200).substr(0, 1000); }},
      {"no MZ", [](Image& i) { i.mz = "ZM"; }},
      {"no PE signature", [](Image& i) { i.pe = std::string("PE\0\1", 4); }},
      {"headers past the file's end", [](Image& i) { i.pe_word = 0xFFFFFF00; }},
      {"an unknown optional header", [](Image& i) { i.magic = 0x107; }},
  };
  // Each case starts from a fresh default image, so only what the case changes differs from the
  // accepted layout.
  for (const Case& c : cases) {
    Image image;
    c.change(image);
    EXPECT_FALSE(Find(image).has_value()) << c.what;
  }
}

TEST(PeSignatureTest, AFileTooShortForItsHeadersIsNoImage) {
  const std::string whole = Image().Render();
  // 0 and 2 cut into the DOS header, 63 cuts the last byte of the word at 0x3C, 64 ends just
  // before the PE signature, 200 ends inside the optional header before the table's directory
  // entry, and 1024 ends where the table would start.
  for (const std::size_t size : {0u, 2u, 63u, 64u, 200u, 1024u}) {
    const std::string cut = whole.substr(0, size);
    EXPECT_FALSE(FindSoleAuthenticodeSignature(cut.size(), ReaderOf(cut)).has_value()) << size;
  }
}

}  // namespace
}  // namespace quorb
