/*
 * Finds strings in string-table resources and moves text between UTF-16, UTF-8 and the locale's
 * character set. A language is picked from the locale variables, and FindResourceString looks it
 * up in resource bytes such as those OwnResources returns. ToLocaleText and LocaleTextToUtf8
 * convert through iconv. They read the character set from nl_langinfo(CODESET), which follows the
 * LC_CTYPE locale in effect, so a prior UseCharacterSetOfLocaleName call changes what they
 * produce.
 */
#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/formats/resource_data.h"
#include "platform/formats/text_rules.h"
#include "platform/posix/strings.h"

// The .incbin of the compiled resource script (see cmake/QuorbResources.cmake).
extern "C" const std::uint8_t quorb_own_rsrc_begin[];
extern "C" const std::uint8_t quorb_own_rsrc_end[];

namespace quorb {
namespace {

// Writes one code point as 1 to 4 UTF-8 bytes; for example U+20AC is below 0x10000 and becomes E2
// 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A conversion from `from` to `to`, closed when this goes.
class ScopedIconv {
 public:
  ScopedIconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ScopedIconv(const ScopedIconv&) = delete;
  ScopedIconv& operator=(const ScopedIconv&) = delete;
  ~ScopedIconv() {
    if (ok()) iconv_close(m_cd);
  }
  // iconv_open returns (iconv_t)-1 on failure; the destructor and callers check this so a failed
  // descriptor is never closed or used.
  [[nodiscard]] bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  [[nodiscard]] iconv_t get() const { return m_cd; }

 private:
  iconv_t m_cd;
};

}  // namespace

// The first non-empty of LC_ALL, LC_MESSAGES and LANG decides; for example LANG=zh_CN.UTF-8 gives
// Chinese PRC, while zh_TW gives neutral.
std::uint16_t PickStringLanguage() {
  const char* value = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      value = v;
      break;
    }
  }
  if (value == nullptr) return kLanguageNeutral;
  const std::string_view locale = value;
  if (locale.starts_with("ko")) return kLanguageKorean;
  if (locale.starts_with("zh_CN") || locale.starts_with("zh_SG") || locale.starts_with("zh_Hans")) {
    return kLanguageChinesePrc;
  }
  return kLanguageNeutral;
}

void UseCharacterSetOfLocaleName() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    std::string_view codeset = v;
    const auto dot = codeset.find('.');
    // Only the first non-empty variable is consulted; one without a ".codeset" part leaves the
    // locale unchanged.
    if (dot == std::string_view::npos) return;
    codeset = codeset.substr(dot + 1);
    codeset = codeset.substr(0, codeset.find('@'));
    // Only a UTF-8 codeset switches LC_CTYPE; for example "en_US.utf8@euro" yields "utf8". Other
    // codesets leave it as it is.
    if (EqualsNoCase(codeset, "UTF-8") || EqualsNoCase(codeset, "utf8")) std::setlocale(LC_CTYPE, "C.UTF-8");
    return;
  }
}

std::optional<std::u16string> FindResourceString(std::span<const std::uint8_t> res, unsigned id,
                                                 std::uint16_t language) {
  const auto entries = ParseResFile(res);
  if (!entries) return std::nullopt;
  // Each string block holds 16 strings and block numbers start at 1, so id 35 is slot 3 of block
  // 3.
  const std::uint16_t block = static_cast<std::uint16_t>(id / 16 + 1);
  auto lookup = [&](auto accepts_language) -> std::optional<std::u16string> {
    for (const ResourceEntry& entry : *entries) {
      if (!entry.type.Is(kResourceTypeString) || !entry.name.Is(block) || !accepts_language(entry.language)) {
        continue;
      }
      auto text = FindStringInBlock(entry.data, id % 16);
      // An empty slot means this table lacks the string.
      if (text && !text->empty()) return text;
    }
    return std::nullopt;
  };
  // The exact language is tried first, then neutral, then any language, so a non-empty string in
  // any table is found.
  if (auto text = lookup([&](std::uint16_t l) { return l == language; })) return text;
  if (auto text = lookup([](std::uint16_t l) { return l == kLanguageNeutral; })) return text;
  return lookup([](std::uint16_t) { return true; });
}

std::string ToLocaleText(const std::u16string& text) {
  // Decode to code points first; a lone surrogate becomes '?'.
  std::u32string points;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A high surrogate followed by a low one forms one point; D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      points += static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      points += U'?';
    } else {
      points += unit;
    }
  }
  const char* codeset = nl_langinfo(CODESET);
  const bool is_utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  std::string out;
  if (is_utf8) {
    for (char32_t c : points) AppendUtf8(out, c);
    return out;
  }
  // Each non-ASCII point is converted on its own, so a character the codeset lacks costs exactly
  // one '?'.
  ScopedIconv cd(codeset != nullptr ? codeset : "ASCII", "UTF-8");
  for (char32_t c : points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    std::string utf8;
    AppendUtf8(utf8, c);
    char converted[16];
    char* in = utf8.data();
    std::size_t in_left = utf8.size();
    char* dst = converted;
    std::size_t out_left = sizeof(converted);
    if (!cd.ok() || iconv(cd.get(), &in, &in_left, &dst, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) {
      out += '?';
      // Resets the shift state after a failure, so the next character starts clean.
      if (cd.ok()) iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    out.append(converted, static_cast<std::size_t>(dst - converted));
  }
  return out;
}

std::string LocaleTextToUtf8(const std::string& text) {
  const char* codeset = nl_langinfo(CODESET);
  const bool is_utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Text that is all ASCII is returned as it is, without opening a conversion.
  if (is_utf8 || ascii) return text;
  const ScopedIconv conversion("UTF-8", codeset != nullptr ? codeset : "ASCII");
  const iconv_t cd = conversion.get();
  std::string out;
  if (!conversion.ok()) {
    for (char c : text) out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
    return out;
  }
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char buffer[256];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t out_left = sizeof(buffer);
    const std::size_t done = iconv(cd, &in, &in_left, &dst, &out_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    // E2BIG only means the buffer is full, and the loop drains it. Any other error skips one input
    // byte as '?' and keeps converting.
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += '?';  // a byte the character set does not know
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

std::span<const std::uint8_t> OwnResources() {
  // The size is the distance between the begin and end symbols of the embedded resource data.
  return {quorb_own_rsrc_begin, static_cast<std::size_t>(quorb_own_rsrc_end - quorb_own_rsrc_begin)};
}

}  // namespace quorb
