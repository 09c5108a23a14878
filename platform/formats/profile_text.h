// The reading and editing rules of Windows profile (INI) files, on text in memory. The profile
// operations apply them to files; fuzzers and tests drive them directly.
#pragma once

#include <cstddef>
#include <functional>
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

// One line of a profile text as the profile reader sees it, for a tool that reports on a file
// line by line. Views into the text that was walked.
struct ProfileLine {
  enum class Kind { kOther, kSection, kKey };
  Kind kind = Kind::kOther;
  std::size_t number = 0;    // from 1; CR LF, LF and CR alone each end a line
  std::string_view raw;      // without its line end
  std::string_view section;  // a header's name, or the name of the section a key lies in
  bool in_section = false;   // a key after a section header (keys before the first are read by no lookup)
  std::string_view name;     // a key's name
  std::string_view value;    // a key's value, as FindProfileValue gives it (quotes removed)
  // The line that lookups use: a header that is the first of its name (the only one searched),
  // or a key that FindProfileValue finds (the first of its name in such a section).
  bool read = false;
  // When not `read`: the number of the line that lookups use instead (the first header of the
  // name, or the key found by a lookup of the same section and name), or 0 when there is none.
  std::size_t used_instead = 0;
};

// Calls `visit` with every line of `text`, in order, classified by the rules of FindProfileValue.
// A UTF-16 text (IsUtf16Text) is read by no lookup: nothing is visited.
void WalkProfileText(std::string_view text, const std::function<void(const ProfileLine&)>& visit);

// `text` with `key` of `section` set to `value`: an existing key's value is replaced in place, a
// new key goes after the section's last key, a new section goes at the end. New lines end in
// CR LF. A null `value` removes the key; a null `key` removes the whole (first) section.
[[nodiscard]] std::string EditProfileText(std::string_view text, std::string_view section, const char* key,
                                          const char* value);

// True when the text starts with a UTF-16 byte-order mark: such a file is not read as ANSI, so
// every lookup in it gives the default.
[[nodiscard]] bool IsUtf16Text(std::string_view text);

}  // namespace quorb
