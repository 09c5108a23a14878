// The reading and editing rules of Windows profile (INI) files, on text in memory. The profile
// operations apply them to files; fuzzers and tests drive them directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorb {

// The value of `key` in the first section named `section` (names compared without regard to
// ASCII case, blanks around names and values dropped, one outer pair of quotes removed), or
// nothing when the section or the key is absent. Never fails on any input.
[[nodiscard]] std::optional<std::string> FindProfileValue(std::string_view text, std::string_view section,
                                                          std::string_view key);

// Whether the text holds a section named `section` (names compared as FindProfileValue compares
// them), read as the profile operations read it: never in a UTF-16 text, nor behind a UTF-8
// byte-order mark on the first line. Never fails on any input.
[[nodiscard]] bool HasProfileSection(std::string_view text, std::string_view section);

// A profile text read once for any number of lookups: every key of every section's first
// occurrence, found as FindProfileValue finds it, in one pass over the text. It holds its own
// copy of the text.
class ProfileIndex {
 public:
  explicit ProfileIndex(std::string text);
  ProfileIndex(const ProfileIndex&) = delete;
  ProfileIndex& operator=(const ProfileIndex&) = delete;

  [[nodiscard]] std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  [[nodiscard]] const std::string& text() const { return m_text; }

 private:
  std::string m_text;
  // Names in ASCII lower case; the values are views into m_text, quotes still on.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string_view>> m_sections;
};

// `text` with `key` of `section` set to `value`: an existing key's value is replaced in place, a
// new key goes after the section's last key, a new section goes at the end. New lines end in
// CR LF. A null `value` removes the key; a null `key` removes the whole (first) section.
[[nodiscard]] std::string EditProfileText(std::string_view text, std::string_view section, const char* key,
                                          const char* value);

// True when the text starts with a UTF-16 byte-order mark: such a file is not read as ANSI, so
// every lookup in it gives the default.
[[nodiscard]] bool IsUtf16Text(std::string_view text);

}  // namespace quorb
