/*
 * Tests the string resources and text conversion. It looks up texts 101 and 102 in each language's
 * table of the launcher's own resources, checks which language the locale variables pick, and
 * checks that characters the current locale cannot hold become '?'. Each case loop reports the
 * inputs of a failing case, so one bad row does not hide the others.
 */
#include "platform/posix/strings.h"

#include <clocale>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace quorb {
namespace {

TEST(ResourceStringTest, EachLanguageHasItsTexts) {
  struct Case {
    unsigned id;
    std::uint16_t language;
    std::u16string expected;
  };
  // Language 0x0409 has no table, so the lookup falls back to the neutral one; id 100 is in no
  // table, so it gives nothing.
  const Case cases[] = {
      {101, kLanguageNeutral, u"Can not download recent version."},
      {101, kLanguageKorean, u"최신버전 다운로드에 실패하였습니다."},
      {101, kLanguageChinesePrc, u"无法下载最新版本"},
      {102, kLanguageNeutral, u"Downloading recent version."},
      {102, kLanguageKorean, u"최신버전을 다운로드하고 있습니다."},
      {102, kLanguageChinesePrc, u"正在下载最新版本"},
      {101, 0x0409, u"Can not download recent version."},  // no table: neutral
  };
  for (const Case& c : cases) {
    const auto text = FindResourceString(OwnResources(), c.id, c.language);
    ASSERT_TRUE(text.has_value()) << c.id << "/" << c.language;
    EXPECT_TRUE(*text == c.expected) << c.id << "/" << c.language;
  }
  EXPECT_FALSE(FindResourceString(OwnResources(), 100, kLanguageNeutral).has_value());
  EXPECT_FALSE(FindResourceString(OwnResources(), 0xE000, kLanguageNeutral).has_value());  // no app title
}

TEST(ResourceStringTest, LanguageComesFromTheFirstLocaleVariableSet) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::uint16_t expected;
  };
  // The last rows show the precedence: with LC_MESSAGES ko_KR and LANG zh_CN the result is Korean,
  // and an LC_ALL of zh_CN outranks both.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, kLanguageNeutral},
      {nullptr, nullptr, "ko_KR.UTF-8", kLanguageKorean},
      {nullptr, nullptr, "ko", kLanguageKorean},
      {nullptr, nullptr, "zh_CN.UTF-8", kLanguageChinesePrc},
      {nullptr, nullptr, "zh_SG", kLanguageChinesePrc},
      {nullptr, nullptr, "zh_Hans", kLanguageChinesePrc},
      {nullptr, nullptr, "zh_TW.UTF-8", kLanguageNeutral},
      {nullptr, nullptr, "de_DE.UTF-8", kLanguageNeutral},
      {nullptr, "ko_KR", "zh_CN", kLanguageKorean},
      {"zh_CN", "ko_KR", "de_DE", kLanguageChinesePrc},
      {"", "", "ko_KR", kLanguageKorean},  // empty counts as unset
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    env.Set("LC_ALL", c.lc_all);
    env.Set("LC_MESSAGES", c.lc_messages);
    env.Set("LANG", c.lang);
    EXPECT_EQ(PickStringLanguage(), c.expected)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

TEST(ResourceStringTest, CharactersTheLocaleCannotHoldBecomeQuestionMarks) {
  // Copied into a std::string because the pointer setlocale returns may be overwritten by the next
  // setlocale call; it is restored at the end.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  EXPECT_EQ(ToLocaleText(u"Ab 최신."), "Ab ??.");
  EXPECT_EQ(ToLocaleText(std::u16string(1, static_cast<char16_t>(0xD800))), "?");  // lone surrogate
  // C.UTF-8 may be missing on the machine, so the check runs only when it can be set; the emoji is
  // a surrogate pair and must come out as one character.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
    EXPECT_EQ(ToLocaleText(u"最新 \U0001F600"), "最新 \U0001F600");
  }
  std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
}  // namespace quorb
