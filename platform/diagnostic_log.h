// The operator's diagnostic log: silent unless the environment variable QUORB_LOG names a file;
// then every step of a run appends one line to it, so that the reason a run failed on a player's
// machine can be told afterwards.
//
//   2026-12-17T11:00:00Z <step> <outcome> <cause>
//
// The time is UTC. A line never holds a parameter value other than a URL or a version: the
// callers pass only those, HTTP statuses, libcurl's errors, signature verdicts, byte counts and
// seconds. A log that cannot be opened is skipped without a word: logging never changes a run.
#pragma once

namespace quorb {

// Whether QUORB_LOG names a file (read once per process).
[[nodiscard]] bool DiagnosticLogEnabled();

// Appends one line: `step` and `outcome` (single words, such as "params-download" and "failed"),
// then the cause, formatted as printf does. Line breaks in the cause become blanks, so that one
// call is always one line. Safe from any thread.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void LogStep(const char* step, const char* outcome, const char* cause_format, ...);

}  // namespace quorb
