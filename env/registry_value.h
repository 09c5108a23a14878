// The launcher's one registry read.
#pragma once

#include "platform/registry.h"
#include "platform/win_types.h"

// Reads one value below `root`. Returns 1 when it was read into `data` (`*size` then holds the
// bytes stored), 0 when the key cannot be opened or the value cannot be read. A missing key or
// value leaves `data` as it was; so does a value too large for `*size`, and `*size` then holds
// the size it needs. The key opened is always closed again. `view` picks the registry view
// (KEY_WOW64_64KEY, KEY_WOW64_32KEY; 0: the program's own).
int ReadRegistryValue(HKEY root, const char* key_path, const char* value_name, DWORD* type, BYTE* data, DWORD* size,
                      DWORD view = 0);
