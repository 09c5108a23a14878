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
// Which view of the machine's hive to open; the one hive of this machine has no other.
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u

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

namespace quorb {

// The views of HKEY_LOCAL_MACHINE in which a program's registration is looked for, in order.
// Windows: the 64-bit view, then the 32-bit view (Software\WOW6432Node), where a 32-bit
// installer, as NSIS and Inno Setup make by default, writes its values.
// POSIX: the one hive, system.reg.
#ifdef _WIN32
inline constexpr DWORD kMachineRegistryViews[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};
#else
inline constexpr DWORD kMachineRegistryViews[] = {0};
#endif

}  // namespace quorb
