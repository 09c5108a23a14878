// The operator's diagnostic log: silent unless the environment variable QUORB_LOG names a file;
// then every step of a run appends one line to it, so that the reason a run failed on a player's
// machine can be told afterwards.
//
//   2026-12-17T11:00:00Z [4242] <step> <outcome> <cause>
//
// The time is UTC; the number in brackets is the process id, which tells apart the lines of two
// launchers that ran at once. A line never holds a parameter value other than a URL or a version:
// the callers pass only those, HTTP statuses, libcurl's errors, signature verdicts, byte counts and
// seconds. A log that cannot be opened, or that is not the user's own, is skipped without a word:
// logging never changes a run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorb {

// The largest log: a line that would take it past this moves it to "<name>.1" (replacing the
// older generation there) and starts it anew.
inline constexpr std::uint64_t kMaxLogBytes = 1u << 20;

// Whether QUORB_LOG names a file (read once per process).
[[nodiscard]] bool DiagnosticLogEnabled();

// Appends one line: `step` and `outcome` (single words, such as "params-download" and "failed"),
// then the cause, formatted as printf does and written through EscapeLogText, so that one call is
// always one line whatever the URLs and messages in it hold. Safe from any thread.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void LogStep(const char* step, const char* outcome, const char* cause_format, ...);

// `text` as the log writes it: every control character, every backslash and every byte that is
// not part of well-formed UTF-8 as \xNN (two lower-case hexadecimal digits), all else as it is.
// So a line holds no line break or terminal escape of anyone's, and an escape in the log always
// stands for a byte that was escaped (a Windows path reads C:\x5cUsers).
[[nodiscard]] std::string EscapeLogText(std::string_view text);

// Appends `line` (ending in a line break) to the log file at `path` in one write, moving it to
// "<path>.1" first when the line would take it past kMaxLogBytes. False, with nothing written
// anywhere, when the file at `path` is not one the user may log to: only a regular file of the
// user's with exactly one link, opened without following a link and without blocking (a FIFO or a
// device is refused), in a folder the launcher trusts; a missing log is created, mode 0600.
// Each system's.
// POSIX: O_NOFOLLOW and O_NONBLOCK; owned by the effective user; the folder as IsTrustedFolderPath
// says. What is opened is checked before anything is written, so a name that another user takes
// meanwhile (their file, their link) is never written.
// Windows: never a reparse point (a link or junction); an ordinary file on disk, owned by the user
// (or the user's default owner).
[[nodiscard]] bool AppendLogLine(const char* path, std::string_view line);

}  // namespace quorb
