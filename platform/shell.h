// Shell folders by identifier.
//
// POSIX: CSIDL_DESKTOP is XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config/user-dirs.dirs, $HOME expanded), else $HOME/Desktop, and none when HOME is unset.
// CSIDL_PROGRAM_FILES is <prefix>/Program Files, made (with the prefix and its missing parents,
// mode 0755 less the umask) when missing; none when that path is not a folder and cannot be made
// one (a file in its place or in a parent's), none when there is no prefix, and none when it or a
// folder above it is not trusted (owned by the user or root, not writable by others unless
// sticky): another user's prefix is treated as missing. CSIDL_LOCAL_APPDATA is the prefix itself
// (the user's own, as local application data is on Windows), made and trusted the same way.
#pragma once

#include "platform/win_types.h"

#ifdef _WIN32
#include <shlobj.h>
#else
#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_LOCAL_APPDATA 0x001c

using HRESULT = LONG;
#define S_OK 0L
#define E_FAIL static_cast<HRESULT>(0x80004005u)

struct ITEMIDLIST;
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;

// S_OK and a list to release with ILFree when the folder exists for this user (or was just made,
// see above); E_FAIL and a null list otherwise.
HRESULT SHGetSpecialFolderLocation(HWND owner, int folder, LPITEMIDLIST* list);

// Stores the list's file-system path in `path` (MAX_PATH bytes). FALSE, with `path` emptied,
// for a null list or a path that does not fit.
BOOL SHGetPathFromIDListA(LPCITEMIDLIST list, LPSTR path);

// Releases a list; null is allowed.
void ILFree(LPITEMIDLIST list);
#endif  // _WIN32
