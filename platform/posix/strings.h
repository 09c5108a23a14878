// String resources and text conversion, shared by the framework's POSIX implementation and its
// tests. Not for app/, params/, env/ or download/: they use CString.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorb {

inline constexpr std::uint16_t kLanguageNeutral = 0x0400;     // 1024
inline constexpr std::uint16_t kLanguageKorean = 0x0412;      // 1042
inline constexpr std::uint16_t kLanguageChinesePrc = 0x0804;  // 2052

// The string-table language for the user: from LC_ALL, else LC_MESSAGES, else LANG (the first
// that is set and not empty): ko* is Korean, zh_CN*, zh_SG* and zh_Hans* Chinese (PRC), anything
// else neutral.
[[nodiscard]] std::uint16_t PickStringLanguage();

// String `id` of a compiled .res file, from the table of `language`, else the neutral table, else
// any table that has it. Nothing when no table has it or the resources are malformed.
[[nodiscard]] std::optional<std::u16string> FindResourceString(std::span<const std::uint8_t> res, unsigned id,
                                                               std::uint16_t language);

// For a user whose locale the machine lacks: takes the character set from the locale's name
// (LC_ALL, else LC_CTYPE, else LC_MESSAGES, else LANG; "ko_KR.UTF-8" names UTF-8), so that texts
// in the user's language still show as written rather than as '?'. Sets LC_CTYPE to C.UTF-8
// for a UTF-8 name; does nothing for any other.
void UseCharacterSetOfLocaleName();

// UTF-16 text in the character set of the current locale (LC_CTYPE); a character that the set
// cannot hold, or a lone surrogate, becomes '?'.
[[nodiscard]] std::string ToLocaleText(const std::u16string& text);

// Text in the character set of the current locale as UTF-8, for the window system; a byte that
// does not convert becomes '?'.
[[nodiscard]] std::string LocaleTextToUtf8(const std::string& text);

// The launcher's own compiled resources, embedded in its ".rsrc" section.
[[nodiscard]] std::span<const std::uint8_t> OwnResources();

}  // namespace quorb
