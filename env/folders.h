// The user's folders as path text. Nothing here is cached: every call asks the system again.
// Nothing here shows a message.
#pragma once

#include "env/registry_value.h"
#include "platform/win_types.h"

// The desktop folder into `path` (MAX_PATH bytes), or the empty text when there is none.
void GetDesktopDir(char* path);

// The Program Files folder into `path` (MAX_PATH bytes). When the shell knows none, the registry
// value "ProgramFilesDir" under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion;
// the empty text when neither gives one.
void GetProgramFilesDir(char* path);

namespace quorb {

// The user's local application data folder into `path` (MAX_PATH bytes), or the empty text when
// there is none, in a form the ANSI code page can write (GetAnsiLocalAppDataPath). POSIX: the
// machine prefix, which is the user's own.
void GetLocalAppDataDir(char* path);

}  // namespace quorb

// Expands a directory template into `result` (MAX_PATH bytes): a leading "{$DESKTOP}" or
// "{$PROGRAMFILES}" (exact case, first character only, one of them at most) becomes that folder,
// the rest is taken literally, and "/" is appended unless the text ends in "/" or "\".
// Returns false, with `result` emptied, when the expansion does not fit in MAX_PATH bytes: a cut
// folder path must never reach the client. An expansion that is empty stays empty (it is not
// turned into "/", which would name the root of the file system).
[[nodiscard]] bool ExpandDirTemplate(const char* dir_template, char* result);

// The temporary folder, ending in a separator, into `path` of `size` bytes. True when the
// platform gave one of at most MAX_PATH bytes with its NUL; on false, `path` is the empty text
// and GetLastError tells why: the platform's reason when it gave none, kErrorPathTooLong when it
// did not fit.
[[nodiscard]] bool GetTempDir(char* path, DWORD size);
