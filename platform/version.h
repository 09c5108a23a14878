// File-version resources of executables.
//
// POSIX: the resources are a compiled .res file in the ELF section ".rsrc". A file that is not
// ELF, has no such section or no version resource, or whose lengths point outside the file, has
// no version resource.
#pragma once

#include "platform/win_types.h"

#ifdef _WIN32
#include <windows.h>
#else
// The size of the file's version resource, or 0 when it has none (a missing file and an empty
// path included). `handle` is set to 0.
DWORD GetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle);

// Copies the version resource, at most `size` bytes, into `data`. Zero on failure.
BOOL GetFileVersionInfoA(LPCSTR path, DWORD handle, DWORD size, LPVOID data);

// With sub-block "\": points `*value` at the VS_FIXEDFILEINFO inside `block` and stores its
// length (52 for a well-formed resource). Zero for other sub-blocks or a malformed block.
// `block` must be the `size` bytes that GetFileVersionInfoA filled.
BOOL VerQueryValueA(LPCVOID block, LPCSTR sub_block, LPVOID* value, UINT* length);
#endif  // _WIN32
