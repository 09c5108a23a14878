// The installed client's file version against the version the launch parameters require.
#pragma once

// Stores the executable's file version as "a,b,c,d" (at most 23 characters) in `version`
// (at least 24 bytes) and returns 1; returns 0 and leaves `version` unchanged when the file has
// no readable version resource (a missing file and an empty path included).
int GetFileVersionString(const char* exe_path, char* version);

// 1 when the client must be updated first, 0 when it is current. The comparison goes position by
// position over at most four comma-separated pieces of `required`: an update is needed as soon
// as one installed number is below the required one at its position. An unreadable version
// always needs the update. `required` is cut in place by the check and must not be used after it.
int IsUpdateNeeded(const char* exe_path, char* required);

namespace quorb {

// The comparison behind IsUpdateNeeded, on texts: 1 when `installed` (version text, up to four
// pieces are read) is below `required` at any of the positions compared. Both texts are cut in
// place.
[[nodiscard]] int CompareVersionTexts(char* installed, char* required);

// The integer a version piece reads as: blanks skipped, one optional sign, then decimal digits
// up to the first other character; no digits read as 0. A number beyond the 32-bit range is
// held at INT32_MAX (or INT32_MIN), so a huge required number still demands an update.
[[nodiscard]] int ReadVersionPiece(const char* piece);

}  // namespace quorb
