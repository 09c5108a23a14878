/*
 * Tests the resource readers against the launcher's own compiled resources and against hand-made
 * records, changed one byte at a time or cut short. Each test first shows its good record parses,
 * so every refusal that follows comes from the one change made. Bytes and ReaderOf adapt strings
 * to the span and read_at forms the readers take, and Bytes16 builds little-endian records. The
 * last test reads a built executable's version through the version-info functions instead.
 */
#include "platform/formats/resource_data.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/posix/strings.h"
#include "platform/version.h"
#include "tests/support/files.h"

namespace quorb {
namespace {

// A view of the string's bytes; the string must outlive it.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Captures `file` by reference, so the string must outlive the reader. A read past the end returns
// false, as the readers expect of a short file.
ReadAtFunction ReaderOf(const std::string& file) {
  return [&file](std::uint64_t offset, void* out, std::size_t size) {
    if (offset > file.size() || size > file.size() - offset) return false;
    std::memcpy(out, file.data() + offset, size);
    return true;
  };
}

TEST(ResourceDataTest, TheLaunchersOwnResourcesHoldTheTemplateTheStringsAndTheVersion) {
  const auto entries = ParseResFile(OwnResources());
  ASSERT_TRUE(entries.has_value());
  bool dialog = false, icon = false, version = false;
  for (const ResourceEntry& e : *entries) {
    if (e.type.Is(kResourceTypeDialog) && e.name.Is(129) && e.language == kLanguageKorean) dialog = true;
    if (e.type.Is(kResourceTypeGroupIcon) && e.name.Is(128)) icon = true;
    if (e.type.Is(kResourceTypeVersion)) {
      const auto info = FindFixedFileInfo(e.data);
      ASSERT_TRUE(info.has_value());
      // A full 52 bytes means the block's value length is at least 52.
      ASSERT_EQ(info->size(), 52u);
      VS_FIXEDFILEINFO fixed{};
      std::memcpy(&fixed, info->data(), 52);
      EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
      EXPECT_EQ(fixed.dwFileVersionMS, 0x00010000u);
      EXPECT_EQ(fixed.dwFileVersionLS, 0x0000000Eu);  // 1.0.0.14
      EXPECT_EQ(e.language, kLanguageKorean);
      version = true;
    }
  }
  EXPECT_TRUE(dialog);
  EXPECT_TRUE(icon);
  EXPECT_TRUE(version);
}

TEST(ResourceDataTest, TheDownloadDialogHoldsItsTextItsSecondLineAndItsProgressBar) {
  const auto entries = ParseResFile(OwnResources());
  ASSERT_TRUE(entries.has_value());
  for (const ResourceEntry& e : *entries) {
    if (!e.type.Is(kResourceTypeDialog) || !e.name.Is(129)) continue;
    const auto dialog = ParseDialogTemplate(e.data);
    ASSERT_TRUE(dialog.has_value());
    EXPECT_EQ(dialog->style, 0x80C000C8u);  // no system menu, so no close box
    ASSERT_EQ(dialog->items.size(), 3u);
    EXPECT_EQ(dialog->items[0].id, 1000u);
    EXPECT_EQ(dialog->items[0].window_class.text, u"STATIC");
    EXPECT_EQ(dialog->items[1].id, 1002u);
    EXPECT_EQ(dialog->items[1].window_class.text, u"STATIC");
    EXPECT_EQ(dialog->items[2].id, 1001u);
    EXPECT_EQ(dialog->items[2].window_class.text, u"MSCTLS_PROGRESS32");  // windres writes class names in capitals
    // The second line lies under the text, the bar under both, inside the dialog.
    EXPECT_GE(dialog->items[1].y, dialog->items[0].y + dialog->items[0].cy);
    EXPECT_GE(dialog->items[2].y, dialog->items[1].y + dialog->items[1].cy);
    EXPECT_LE(dialog->items[2].y + dialog->items[2].cy, dialog->cy);
    // Only the first dialog 129 is checked; FAIL runs only when there is none.
    return;
  }
  FAIL() << "no dialog 129";
}

// A little-endian byte string builder for hand-made records.
class Bytes16 {
 public:
  // Low byte first, and D writes the low word first, so D(0x80C000C8) gives C8 00 C0 80.
  Bytes16& W(std::uint16_t v) {
    m_out += static_cast<char>(v & 0xFF);
    m_out += static_cast<char>(v >> 8);
    return *this;
  }
  Bytes16& D(std::uint32_t v) {
    return W(static_cast<std::uint16_t>(v & 0xFFFF)).W(static_cast<std::uint16_t>(v >> 16));
  }
  // Ends with a 0 unit, so Text(u"Caption") is 16 bytes.
  Bytes16& Text(const std::u16string& text) {
    for (char16_t c : text) W(c);
    return W(0);
  }
  Bytes16& Align4() {
    while (m_out.size() % 4 != 0) m_out += '\0';
    return *this;
  }
  [[nodiscard]] const std::string& str() const { return m_out; }

 private:
  std::string m_out;
};

// DLGTEMPLATEEX with DS_SETFONT and one STATIC item, as windres writes it.
std::string DialogTemplateBytes() {
  // Offsets: fixed part to 26; menu, class and caption to 46; font numbers and the 26-byte face to
  // 78; padding to 80. The item's fixed part runs to 104, its class to 118, its title to 128 and
  // its extra count to 130. Style 0x80C000C8 has bit 0x40, so the font is read.
  Bytes16 b;
  b.W(1).W(0xFFFF).D(0).D(0).D(0x80C000C8).W(1).W(0).W(0).W(151).W(31);
  b.W(0).W(0).Text(u"Caption");              // no menu, the default class, the caption
  b.W(9).W(400).W(0).Text(u"MS Shell Dlg");  // points, weight, italic and charset, face
  b.Align4().D(0).D(0).D(0x50020201).W(0).W(0).W(151).W(30).D(1000);
  b.Text(u"STATIC").Text(u"Text").W(0);  // class, title, no extra data
  return b.str();
}

TEST(ResourceDataTest, MalformedDialogTemplatesAreRefused) {
  const std::string good = DialogTemplateBytes();
  ASSERT_TRUE(ParseDialogTemplate(Bytes(good)).has_value());
  struct Case {
    const char* what;
    std::string data;
  };
  auto with = [&](std::size_t at, std::string bytes) {
    std::string d = good;
    d.replace(at, bytes.size(), bytes);
    return d;
  };
  // 130 - 50 = 80, the item's aligned start.
  const std::size_t items_at = good.size() - (24 + 14 + 10 + 2);  // the item's fixed part, class, title, extra
  // Offset 16 is the item count, 2 the signature and 0 the version. 44 stops two bytes short of
  // the caption's NUL, 62 lies ten bytes into the face, and items_at + 32 eight bytes into the
  // 14-byte class. The last word is the extra count.
  const Case cases[] = {
      {"empty", ""},
      {"shorter than its header", good.substr(0, 25)},
      {"the older DLGTEMPLATE form", with(2, std::string("\0\0", 2))},
      {"another version", with(0, std::string("\2\0", 2))},
      {"more items than it holds", with(16, std::string("\x05\0", 2))},
      {"a caption without its NUL", good.substr(0, 26 + 4 + 14)},
      {"a font face without its NUL", good.substr(0, 26 + 4 + 16 + 6 + 10)},
      {"an item cut inside its fixed part", good.substr(0, items_at + 10)},
      {"an item class without its NUL", good.substr(0, items_at + 24 + 8)},
      {"extra data beyond the template", with(good.size() - 2, std::string("\xFF\x7F", 2))},
      {"a numbered field cut after 0xFFFF", good.substr(0, 26) + std::string("\xFF\xFF", 2)},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseDialogTemplate(Bytes(c.data)).has_value()) << c.what;
  // Every strict prefix is refused, the last cut at 128 leaving no room for the extra count.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(ParseDialogTemplate(Bytes(good.substr(0, cut))).has_value()) << "cut at " << cut;
  }
}

TEST(ResourceDataTest, MalformedStringBlocksAreRefused) {
  // Sixteen slots: slot 1 "Hi", slot 15 "End", the others empty.
  Bytes16 good;
  // 42 bytes: fourteen empty slots of 2, slot 1 of 6 and slot 15 of 8.
  for (unsigned slot = 0; slot < 16; ++slot) {
    if (slot == 1) {
      good.W(2).W(u'H').W(u'i');
    } else if (slot == 15) {
      good.W(3).W(u'E').W(u'n').W(u'd');
    } else {
      good.W(0);
    }
  }
  const std::string block = good.str();
  EXPECT_EQ(FindStringInBlock(Bytes(block), 1), u"Hi");
  EXPECT_EQ(FindStringInBlock(Bytes(block), 15), u"End");
  EXPECT_EQ(FindStringInBlock(Bytes(block), 0), u"");
  struct Case {
    const char* what;
    std::string data;
    unsigned slot;
  };
  std::string long_length = block;
  // Byte 2 is the low byte of slot 1's count; 254 bytes do not fit in the 38 after it.
  long_length[2] = '\x7F';  // slot 1 claims 127 units
  const Case cases[] = {
      {"empty block", "", 0},
      {"a length cut in half", block.substr(0, 1), 0},
      {"a text longer than the block", long_length, 1},
      {"a slot after a text longer than the block", long_length, 15},
      {"the last text cut", block.substr(0, block.size() - 1), 15},
      {"fewer than sixteen slots", block.substr(0, 4), 15},
      {"slot 16 does not exist", block, 16},
  };
  for (const Case& c : cases) EXPECT_FALSE(FindStringInBlock(Bytes(c.data), c.slot).has_value()) << c.what;
}

TEST(ResourceDataTest, EveryCutOfAResFileIsRefusedOrReadWithinBounds) {
  const std::string res = testing::ResFile(kResourceTypeVersion, 1, 0, testing::VersionBlock(1, 2, 3, 4));
  ASSERT_TRUE(ParseResFile(Bytes(res)).has_value());
  // A cut at an entry boundary may parse as fewer entries; no data span may then reach past the
  // cut.
  for (std::size_t cut = 1; cut < res.size(); ++cut) {
    const std::string part = res.substr(0, cut);
    const auto entries = ParseResFile(Bytes(part));
    if (!entries) continue;
    for (const ResourceEntry& e : *entries) {
      EXPECT_LE(e.data.data() + e.data.size(), reinterpret_cast<const std::uint8_t*>(part.data()) + part.size())
          << "cut at " << cut;
    }
  }
}

TEST(ResourceDataTest, LengthsPointingOutsideTheDataAreRefused) {
  const std::string good = testing::ResFile(kResourceTypeVersion, 1, 0, testing::VersionBlock(1, 2, 3, 4));
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    const char* what;
  };
  // 32 and 36 hold the second entry's data and header sizes, after the 32-byte leading empty
  // entry. Byte 35 at 0x7F makes the data size at least 0x7F000000, and offset 4 is the empty
  // entry's own header size.
  const Case cases[] = {
      {32 + 0, 0xFF, "data size beyond the file"},      {32 + 3, 0x7F, "data size near 2^31"},
      {32 + 4, 0xFF, "header size beyond the file"},    {32 + 4, 0x04, "header size too small for its fields"},
      {4, 0x00, "empty entry with a header size of 0"},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    bad[c.offset] = static_cast<char>(c.value);
    EXPECT_FALSE(ParseResFile(Bytes(bad)).has_value()) << c.what;
  }
}

TEST(ResourceDataTest, VersionBlocksAreCheckedBeforeTheyAreRead) {
  const std::string good = testing::VersionBlock(1, 2, 3, 4);
  ASSERT_TRUE(FindFixedFileInfo(Bytes(good)).has_value());
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    bool found;
    const char* what;
  };
  // Offset 0 is wLength's low byte and 2 wValueLength's. 16 is below the 38 of header and key, and
  // 60 below the 92 a 52-byte value needs. Offset 6 is the key's first unit.
  const Case cases[] = {
      {0, 0xFF, false, "wLength beyond the block"},
      {0, 0x10, false, "wLength shorter than the key"},
      {2, 0x08, true, "a value length below 52 is read as that many bytes"},
      {2, 0xFF, true, "a value length above 52 is read as 52 bytes"},
      {0, 0x3C, false, "wLength too short for the value"},
      {6, 'X', false, "another key"},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    bad[c.offset] = static_cast<char>(c.value);
    EXPECT_EQ(FindFixedFileInfo(Bytes(bad)).has_value(), c.found) << c.what;
  }
}

TEST(ResourceDataTest, FindsTheRsrcSectionOfAnElfFileAndRefusesBrokenTables) {
  const std::string rsrc = "resource bytes";
  const std::string elf = testing::ElfWithRsrc(rsrc);
  const auto range = FindElfSection(elf.size(), ReaderOf(elf), ".rsrc");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(elf.substr(range->offset, range->size), rsrc);
  EXPECT_FALSE(FindElfSection(elf.size(), ReaderOf(elf), ".rsrc2").has_value());
  EXPECT_FALSE(FindElfSection(elf.size(), ReaderOf(elf), ".rsr").has_value());

  // Three 64-byte entries end the file; by the cases below, the second is .rsrc and the third the
  // names table.
  const std::size_t table = elf.size() - 3 * 64;
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    const char* what;
  };
  // Each change moves a value past the file: 0x10 in byte 5 of the table offset makes at least
  // 2^44. A 1 gives at least 2^32 in .rsrc's offset, 2^24 in its size and 2^48 in the names
  // table's offset.
  const Case cases[] = {
      {0, 'x', "not ELF"},
      {5, 2, "big-endian"},
      {4, 9, "unknown class"},
      {0x28 + 5, 0x10, "section table offset beyond the file"},
      {0x3C, 0xFF, "more sections than the file holds"},
      {0x3E, 7, "names table index beyond the table"},
      {0x3A, 8, "section entries too small"},
      {table + 64 + 0x18 + 4, 0x01, ".rsrc offset beyond the file"},
      {table + 64 + 0x20 + 3, 0x01, ".rsrc size beyond the file"},
      {table + 128 + 0x18 + 6, 0x01, "names table beyond the file"},
  };
  for (const Case& c : cases) {
    std::string bad = elf;
    bad[c.offset] = static_cast<char>(c.value);
    EXPECT_FALSE(FindElfSection(bad.size(), ReaderOf(bad), ".rsrc").has_value()) << c.what;
  }
  // A range found in any seventh-byte cut must lie inside it.
  for (std::size_t cut = 0; cut < elf.size(); cut += 7) {
    const std::string part = elf.substr(0, cut);
    const auto found = FindElfSection(part.size(), ReaderOf(part), ".rsrc");
    if (found) {
      EXPECT_LE(found->offset + found->size, part.size()) << "cut at " << cut;
    }
  }
}

TEST(VersionInfoTest, ReadsTheStampedVersionOfARealExecutable) {
  DWORD handle = 1;
  // handle starts at 1, so the check below shows that 0 was written.
  const DWORD size = GetFileVersionInfoSizeA(QUORB_RECORDING_CLIENT, &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(QUORB_RECORDING_CLIENT, handle, size, block.data()));
  void* value = nullptr;
  UINT length = 0;
  // "\" is the root, whose value is the 52-byte fixed info; the stamped version is 1.2.0.1.
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &value, &length));
  EXPECT_EQ(length, 52u);
  VS_FIXEDFILEINFO info{};
  std::memcpy(&info, value, sizeof(info));
  EXPECT_EQ(info.dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(info.dwFileVersionLS, 1u);
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo", &value, &length));
}

}  // namespace
}  // namespace quorb
