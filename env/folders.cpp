/*
 * Finds the user's desktop, Program Files, local application data and temporary folders as ANSI
 * path text, and expands directory templates that begin with a folder token. Shell lookups go
 * through an item-id list that is freed when the lookup ends. Each exported getter fills a local
 * MAX_PATH buffer first and copies it out with its NUL. ExpandDirTemplate calls the desktop and
 * Program Files getters and refuses, rather than cuts, a result that would not fit in MAX_PATH
 * bytes with its NUL.
 */
#include "env/folders.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "env/registry_value.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/shell.h"

namespace quorb {
namespace {

// Frees the shell's item-id list through ILFree when the unique_ptr goes out of scope.
struct ItemIdListDeleter {
  void operator()(ITEMIDLIST* list) const { ILFree(list); }
};
using ScopedItemIdList = std::unique_ptr<ITEMIDLIST, ItemIdListDeleter>;

// Writes nothing to `path` when the shell gives no item list; callers pass a buffer already
// holding the empty text.
void GetShellFolder(int folder, char* path) {
  LPITEMIDLIST raw = nullptr;
  SHGetSpecialFolderLocation(nullptr, folder, &raw);
  const ScopedItemIdList list(raw);
  if (list) SHGetPathFromIDListA(list.get(), path);
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace
}  // namespace quorb

void GetDesktopDir(char* path) {
  char local[MAX_PATH] = "";
  quorb::GetShellFolder(CSIDL_DESKTOP, local);
  std::memcpy(path, local, std::strlen(local) + 1);
}

namespace quorb {

void GetLocalAppDataDir(char* path) {
  // The ANSI form the system can open again, as for the temporary folder.
  char local[MAX_PATH] = "";
  if (!GetAnsiLocalAppDataPath(local)) local[0] = '\0';
  std::memcpy(path, local, std::strlen(local) + 1);
}

}  // namespace quorb

void GetProgramFilesDir(char* path) {
  char local[MAX_PATH] = "";
  quorb::GetShellFolder(CSIDL_PROGRAM_FILES, local);
  // The registry is read only when the shell gave nothing.
  if (local[0] == '\0') {
    DWORD size = MAX_PATH;
    DWORD type = 0;
    ReadRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", &type,
                      reinterpret_cast<BYTE*>(local), &size);
    // The value's type is not examined, but its bytes must still end within the buffer.
    local[MAX_PATH - 1] = '\0';
  }
  std::memcpy(path, local, std::strlen(local) + 1);
}

bool ExpandDirTemplate(const char* dir_template, char* result) {
  constexpr char kDesktop[] = "{$DESKTOP}";
  constexpr char kProgramFiles[] = "{$PROGRAMFILES}";
  char folder[MAX_PATH] = "";
  const char* rest = dir_template;
  if (quorb::StartsWith(dir_template, kDesktop)) {
    GetDesktopDir(folder);
    // Skips the token but not a NUL: sizeof counts the NUL, so 11 - 1 = 10 characters for
    // "{$DESKTOP}".
    rest = dir_template + sizeof(kDesktop) - 1;
  } else if (quorb::StartsWith(dir_template, kProgramFiles)) {
    GetProgramFilesDir(folder);
    rest = dir_template + sizeof(kProgramFiles) - 1;
  }
  const std::size_t folder_length = std::strlen(folder);
  const std::size_t rest_length = std::strlen(rest);
  std::size_t length = folder_length + rest_length;
  // The character that decides the slash is the last of the rest, or else the last of the folder.
  // For example, "{$DESKTOP}" with folder "/home/u/Desktop" takes 'p', so "/" is appended.
  const char last = rest_length > 0 ? rest[rest_length - 1] : (folder_length > 0 ? folder[folder_length - 1] : '\0');
  const bool add_slash = length > 0 && last != '/' && last != '\\';
  // The result plus its NUL must fit MAX_PATH bytes, so at most 259 characters, slash included.
  if (length + (add_slash ? 1 : 0) >= MAX_PATH) {
    result[0] = '\0';
    return false;
  }
  std::memcpy(result, folder, folder_length);
  std::memcpy(result + folder_length, rest, rest_length);
  if (add_slash) result[length++] = '/';
  result[length] = '\0';
  return true;
}

bool GetTempDir(char* path, DWORD size) {
  // The ANSI form the system can open again, never one with question marks for letters.
  const DWORD length = quorb::GetAnsiTempPath(size, path);
  // A length above MAX_PATH, or one not below `size` and so leaving no room for the NUL, is
  // refused.
  if (length == 0 || length > MAX_PATH || length >= size) {
    // A zero length keeps the platform's own error; only a length that does not fit sets
    // kErrorPathTooLong.
    if (length != 0) SetLastError(quorb::kErrorPathTooLong);
    if (size > 0) path[0] = '\0';
    return false;
  }
  return true;
}
