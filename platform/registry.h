// Reading registry values. The functions return a Win32 error code (ERROR_SUCCESS on success);
// they do not set the last-error value.
//
// POSIX: HKEY_LOCAL_MACHINE is the REGEDIT4 file <prefix>/system.reg, read anew by every open; a
// missing or unreadable file is an empty hive, and so is one that another user could have written
// (a file not owned by the user or root, or writable by others, or in a prefix that is not
// trusted: see SHGetSpecialFolderLocation). Only HKEY_LOCAL_MACHINE exists.
#pragma once

#include "platform/win_types.h"

#ifdef _WIN32
#include <windows.h>
#else
struct RegistryKeyObject;
using HKEY = RegistryKeyObject*;
using PHKEY = HKEY*;

#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))
#define KEY_QUERY_VALUE 0x0001u

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u

// Opens `sub_key` below `root` for reading. ERROR_FILE_NOT_FOUND when it does not exist;
// `result` is then untouched.
LONG RegOpenKeyExA(HKEY root, LPCSTR sub_key, DWORD options, DWORD desired, PHKEY result);

// Reads one value (null or "" names the default value). With a null `data`, stores the size
// needed. When `*size` is too small, returns ERROR_MORE_DATA, stores the size needed in `*size`
// and leaves `data` untouched. A missing value gives ERROR_FILE_NOT_FOUND and touches nothing.
LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);

// Closes a key from RegOpenKeyExA. The predefined roots are not closed.
LONG RegCloseKey(HKEY key);
#endif  // _WIN32

