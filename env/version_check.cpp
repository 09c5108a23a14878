/*
 * Decides whether the installed client must be updated. It reads the executable's fixed file
 * version, formats it as comma-separated text, and compares that text position by position with
 * the required text. GetFileVersionString fills a text buffer for IsUpdateNeeded.
 * CompareVersionTexts then tokenizes both texts in place with strtok_r, and ReadVersionPiece turns
 * each piece into an int held within range. IsUpdateNeeded copies both texts first for its log
 * line.
 */
#include "env/version_check.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/diagnostic_log.h"
#include "platform/version.h"

namespace quorb {

int ReadVersionPiece(const char* piece) {
  const char* p = piece;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  // The sign is taken only when it is present: "-5" sets negative, while "- 5" then meets a blank
  // instead of a digit and reads as 0.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Held just past the int range, so the clamp below is exact and nothing overflows.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*p - '0');
  }
  // Negation comes before the clamp, so "-2147483649" becomes a long long below INT_MIN and is
  // held at INT_MIN.
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace quorb

int GetFileVersionString(const char* exe_path, char* version) {
  VS_FIXEDFILEINFO info{};
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(exe_path, &handle);
  if (size == 0) return 0;
  const auto block = std::make_unique<unsigned char[]>(size);
  if (!GetFileVersionInfoA(exe_path, handle, size, block.get())) return 0;
  void* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.get(), "\\", &fixed, &length)) return 0;
  // Copies no more than the block reports, so a short value leaves the rest of the zeroed info at
  // zero.
  std::memcpy(&info, fixed, length < sizeof(info) ? length : sizeof(info));
  // Each word is at most 65535, so the longest text (four five-digit numbers and three commas) is
  // 23 characters plus its terminator.
  std::snprintf(version, 24, "%u,%u,%u,%u", HIWORD(info.dwFileVersionMS), LOWORD(info.dwFileVersionMS),
                HIWORD(info.dwFileVersionLS), LOWORD(info.dwFileVersionLS));
  return 1;
}

int IsUpdateNeeded(const char* exe_path, char* required) {
  // The comparison cuts both texts: the log gets them whole.
  char required_whole[64];
  std::snprintf(required_whole, sizeof(required_whole), "%s", required);
  char installed_text[32];
  if (GetFileVersionString(exe_path, installed_text) == 0) {
    quorb::LogStep("version", "update-needed", "%s has no readable file version, %s required", exe_path,
                   required_whole);
    return 1;
  }
  char installed_whole[sizeof(installed_text)];
  std::memcpy(installed_whole, installed_text, sizeof(installed_text));
  const int needed = quorb::CompareVersionTexts(installed_text, required);
  quorb::LogStep("version", needed != 0 ? "update-needed" : "current", "installed %s, %s required%s", installed_whole,
                 required_whole, needed != 0 ? ": the installed one is below it" : "");
  return needed;
}

namespace quorb {

int CompareVersionTexts(char* installed_text, char* required) {
  constexpr int kPositions = 4;
  int installed[kPositions] = {};
  int taken = 0;
  char* save = nullptr;
  for (char* piece = strtok_r(installed_text, ",", &save); piece != nullptr && taken < kPositions;
       piece = strtok_r(nullptr, ",", &save)) {
    installed[taken++] = ReadVersionPiece(piece);
  }

  save = nullptr;
  int position = 0;
  // Stops after as many positions as the installed text gave, so with four installed pieces a
  // fifth required piece, as in "1,0,0,1,9", is never read. strtok_r skips empty pieces, so
  // ",,1,,0," compares only 1 and 0.
  for (char* piece = strtok_r(required, ",", &save); piece != nullptr && position < taken;
       piece = strtok_r(nullptr, ",", &save), ++position) {
    if (installed[position] < ReadVersionPiece(piece)) return 1;
  }
  return 0;
}

}  // namespace quorb
