/*
 * Checks two layers against REGEDIT text: ParseRegistryFile, which turns the text into a hive of
 * keys and typed values, and the Win32-style readers, which open <prefix>/system.reg and apply the
 * Win32 size rules. The second group writes that file into a temporary folder named through
 * QUORB_PREFIX, then reads it back through ReadRegistryValue and through RegOpenKeyExA and
 * RegQueryValueExA.
 */
#include "platform/registry.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "env/folders.h"
#include "platform/formats/registry_file.h"
#include "tests/support/files.h"

namespace quorb {
namespace {

// Folds all three outcomes into one string that a single EXPECT_EQ can compare. A string value
// keeps its trailing NUL, so @="default" gives "1:default" followed by a NUL byte, which is why
// the expected strings are std::string literals (the s suffix).
std::string ValueOf(const RegistryHive& hive, const char* key, const char* name) {
  const RegistryKey* k = hive.FindKey(key);
  if (k == nullptr) return "<no key>";
  const RegistryValue* v = k->FindValue(name);
  return v == nullptr ? "<no value>" : std::to_string(v->type) + ":" + v->data;
}

TEST(ParseRegistryFileTest, ReadsTheRegeditForms) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* key;
    const char* name;
    std::string expected;  // "type:data"
  };
  const std::string head = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\A]\r\n";
  // Each row is a whole file. The rows cover string escapes, dword with one to eight hex digits
  // (nine drop the value), hex and hex(2) data, continued lines, the default value "@", and names
  // matched regardless of case with the later line winning. They also cover deletion by "-" and by
  // [-key], comments, a bad line that spares the next, an unterminated string, case-blind keys
  // with a trailing backslash, another root, the version 5.00 header, an unknown header, a value
  // before any key, and empty text.
  const Case cases[] = {
      {head + "\"EXEPATH\"=\"C:\\\\Program Files\\\\a b.exe\"\r\n", "Software\\A", "EXEPATH",
       "1:C:\\Program Files\\a b.exe\0"s},
      {head + "\"q\"=\"say \\\"hi\\\"\"\n", "Software\\A", "q", "1:say \"hi\"\0"s},
      {head + "\"n\"=dword:0000002a\n", "Software\\A", "n", "4:\x2a\0\0\0"s},
      {head + "\"n\"=dword:1\n", "Software\\A", "n", "4:\x01\0\0\0"s},
      {head + "\"n\"=dword:123456789\n", "Software\\A", "n", "<no value>"},  // nine digits
      {head + "\"b\"=hex:01,02,ff\n", "Software\\A", "b", "3:\x01\x02\xff"s},
      {head + "\"b\"=hex(2):41,00\n", "Software\\A", "b", "2:A\0"s},
      {head + "\"b\"=hex:01,\\\n  02\n", "Software\\A", "b", "3:\x01\x02"s},  // continued line
      {head + "@=\"default\"\n", "Software\\A", "", "1:default\0"s},
      {head + "\"x\"=\"1\"\n\"X\"=\"2\"\n", "Software\\A", "x", "1:2\0"s},  // later line wins
      {head + "\"x\"=\"1\"\n\"x\"=-\n", "Software\\A", "x", "<no value>"},
      {head + "\"x\"=\"1\"\n[-HKEY_LOCAL_MACHINE\\Software]\n", "Software\\A", "x", "<no key>"},
      {head + "; \"x\"=\"comment\"\n", "Software\\A", "x", "<no value>"},
      {head + "\"x\"=garbage\n\"y\"=\"kept\"\n", "Software\\A", "y", "1:kept\0"s},
      {head + "\"x\"=\"unterminated\n", "Software\\A", "x", "<no value>"},
      {"REGEDIT4\n[hkey_local_machine\\SOFTWARE\\a\\]\n\"V\"=\"case\"\n", "software\\A", "v", "1:case\0"s},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\Software\\A]\n\"V\"=\"other root\"\n", "Software\\A", "V", "<no key>"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=\"five\"\n", "K", "V", "1:five\0"s},
      {"NOT A REGISTRY FILE\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=\"x\"\n", "K", "V", "<no key>"},
      {"REGEDIT4\n\"V\"=\"before any key\"\n", "", "V", "<no key>"},
      {"", "K", "V", "<no key>"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The second argument is the one root kept; a key under any other root, such as
    // HKEY_CURRENT_USER, is dropped.
    const RegistryHive hive = ParseRegistryFile(cases[i].text, "HKEY_LOCAL_MACHINE");
    EXPECT_EQ(ValueOf(hive, cases[i].key, cases[i].name), cases[i].expected) << "row " << i;
  }
}

TEST(ParseRegistryFileTest, SurvivesJunk) {
  // The explicit length of 40 keeps the embedded NUL and the 0xff byte; without it the string
  // would end at the NUL.
  const std::string alphabet("[]\\\"=@-:,;hexdword()0123456789abcdef\r\n\0\xff", 40);
  const std::string junk = "REGEDIT4\n" + testing::Junk(200000, 12345, alphabet);
  const RegistryHive hive = ParseRegistryFile(junk, "HKEY_LOCAL_MACHINE");
  // The test passes if 200000 bytes of junk parse without a crash and yield no key.
  EXPECT_EQ(hive.FindKey("Software\\Ardenvolke\\Korvimbale"), nullptr);
}

class RegistryReadTest : public ::testing::Test {
 protected:
  void SetUp() override { m_env.Set("QUORB_PREFIX", m_dir.path().c_str()); }
  void WriteHive(const std::string& text) { testing::WriteFile(m_dir.Join("system.reg"), text); }

  testing::ScopedTempDir m_dir;
  testing::ScopedEnv m_env;
};

// "/opt/k/client" is 13 characters, so the size reported with its NUL is 14.
TEST_F(RegistryReadTest, ReadsAValueWithTheWin32SizeRules) {
  WriteHive("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\n\"EXEPATH\"=\"/opt/k/client\"\n");
  char buffer[32] = "untouched";
  DWORD size = sizeof(buffer);
  DWORD type = 0;
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Ardenvolke\\Korvimbale", "EXEPATH", &type,
                              reinterpret_cast<BYTE*>(buffer), &size),
            1);
  EXPECT_STREQ(buffer, "/opt/k/client");
  EXPECT_EQ(size, 14u);  // with its NUL
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  // A 4-byte buffer is smaller than the 14 needed: the call returns 0, leaves the bytes as they
  // were and stores 14 in size.
  char small[4] = "abc";
  size = sizeof(small);
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Ardenvolke\\Korvimbale", "EXEPATH", &type,
                              reinterpret_cast<BYTE*>(small), &size),
            0);
  EXPECT_STREQ(small, "abc");  // too small: left as it was
  EXPECT_EQ(size, 14u);        // and told what it needs

  HKEY key = nullptr;
  // Key and value names are matched without regard to case.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ARDENVOLKE\\KORVIMBALE", 0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  DWORD needed = 0;
  // With null data, the call only reports the size needed.
  EXPECT_EQ(RegQueryValueExA(key, "exepath", nullptr, nullptr, nullptr, &needed), ERROR_SUCCESS);
  EXPECT_EQ(needed, 14u);
  EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, nullptr, nullptr, &needed), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryReadTest, MissingKeyValueOrFileLeavesTheBufferAsItWas) {
  struct Case {
    const char* hive;  // null: no file
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {nullptr, "Software\\Ardenvolke\\Korvimbale", "EXEPATH"},
      {"REGEDIT4\n", "Software\\Ardenvolke\\Korvimbale", "EXEPATH"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\n", "Software\\Ardenvolke\\Korvimbale",
       "EXEPATH"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke]\n\"EXEPATH\"=\"x\"\n", "Software\\Ardenvolke\\Korvimbale",
       "EXEPATH"},
      {"\x01\x02junk\xff\n[[[\n\"=\n", "Software\\Ardenvolke\\Korvimbale", "EXEPATH"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ::unlink(m_dir.Join("system.reg").c_str());
    if (cases[i].hive != nullptr) WriteHive(cases[i].hive);
    char buffer[MAX_PATH] = "as it was";
    DWORD size = MAX_PATH;
    DWORD type = 77;
    // The rows cover no file, a bare header, a key with no values, a value on the parent key only,
    // and text with no REGEDIT header; each returns 0 and leaves both buffer and size as they
    // were.
    EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, cases[i].key, cases[i].value, &type,
                                reinterpret_cast<BYTE*>(buffer), &size),
              0)
        << "row " << i;
    EXPECT_STREQ(buffer, "as it was") << "row " << i;
    EXPECT_EQ(size, static_cast<DWORD>(MAX_PATH)) << "row " << i;
  }
}

}  // namespace
}  // namespace quorb
