// Parameter files and hand-off files: the profile reader and editor on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/formats/profile_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The index that a file read once keeps must find what a lookup in the text finds.
  const quorb::ProfileIndex index{std::string(text)};
  // A value is only ever found in a section that the launcher sees there (it refuses a body
  // without [PARAM] as no parameter file).
  const bool has_param = quorb::HasProfileSection(text, "PARAM");
  for (const char* key : {"PROTOCOL", "TITLE", "QUORBVERSION", "", "a=b"}) {
    const auto value = quorb::FindProfileValue(text, "PARAM", key);
    if (index.Find("PARAM", key) != value || (value && !has_param)) __builtin_trap();
  }
  (void)quorb::FindProfileValue(text, "", "KEY");
  // What the editor wrote, the reader must find.
  const std::string edited = quorb::EditProfileText(text, "korvimbale", "TITLE", "value");
  if (!quorb::IsUtf16Text(edited) && quorb::FindProfileValue(edited, "korvimbale", "TITLE") != "value") {
    __builtin_trap();
  }
  (void)quorb::EditProfileText(text, "PARAM", nullptr, nullptr);
  (void)quorb::EditProfileText(text, "PARAM", "KEY", nullptr);
  return 0;
}
