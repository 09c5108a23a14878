// Profile (INI) files, read and written by section and key.
#pragma once

#include "platform/win_types.h"

#ifdef _WIN32
#include <windows.h>
#else
// Copies the value of `key` in `section` of `file` into `buffer`, cut to size-1 characters, and
// returns the number of characters stored. A missing file, section or key gives `default_value`
// (null meaning empty) with its trailing spaces removed. Size 1 gives the empty text and 0;
// size 0 stores nothing. A null section or key is not supported and gives the empty text.
// POSIX: a file that starts with a UTF-16 byte-order mark is not read, so it gives the defaults.
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR buffer, DWORD size, LPCSTR file);

// Sets `key` in `section` of `file` to `value`, creating the file (not its folder) and the
// section as needed. A null value removes the key; a null key removes the section. Nonzero on
// success. The file is rewritten in place, keeping its owner and mode; a write that fails part
// way (a full disk) can leave it partly rewritten.
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);
#endif  // _WIN32
