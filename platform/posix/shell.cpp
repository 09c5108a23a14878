#include "platform/shell.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/formats/user_dirs.h"
#include "platform/posix/native_path.h"

struct ITEMIDLIST {
  std::string path;
};

namespace quorb {
namespace {

// The desktop that the session's user-dirs.dirs file names; empty when it names none.
std::string DesktopFromUserDirs(const std::string& home) {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  const std::string config =
      (config_home != nullptr && *config_home != '\0') ? std::string(config_home) : home + "/.config";
  std::string text;
  if (!quorb::ReadWholeFile(config + "/user-dirs.dirs", 1u << 20, text)) return {};
  return quorb::ReadUserDirsDesktop(text, home).value_or(std::string());
}

// True when `path` is a directory (a symbolic link to one counts), made here with mode 0755 (less
// the umask) together with its missing parents when it is missing, each only inside a trusted
// folder (IsTrustedFolderPath). A file anywhere on the way, or a link that leads nowhere, is never
// taken for a folder or replaced; a folder that exists is left as it is.
bool MakeFolderWithParents(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;  // ENOTDIR: a file stands where a parent would be
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return false;  // the root cannot be missing
  const std::string::size_type slash = path.find_last_of('/', end);
  std::string parent = ".";
  if (slash != std::string::npos) {
    parent = path.substr(0, path.find_last_not_of('/', slash) + 1);
    if (parent.empty()) parent = "/";
    if (!MakeFolderWithParents(parent)) return false;
  }
  // Made only inside a folder that is trusted already: a prefix reached through a link into
  // another user's folder must not get this user's folders made in there.
  if (!quorb::IsTrustedFolderPath(parent)) return false;
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  // Someone else may have made it meanwhile; a dangling link in its place is still no folder.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FolderPath(int folder) {
  if (folder == CSIDL_DESKTOP) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    std::string desktop = DesktopFromUserDirs(home);
    return desktop.empty() ? std::string(home) + "/Desktop" : desktop;
  }
  if (folder == CSIDL_PROGRAM_FILES || folder == CSIDL_LOCAL_APPDATA) {
    const std::string prefix = quorb::MachinePrefix();
    if (prefix.empty()) return {};
    // Every Windows machine has its Program Files folder, so a fresh account's machine gets one.
    const std::string path = folder == CSIDL_PROGRAM_FILES ? prefix + "/Program Files" : prefix;
    if (!MakeFolderWithParents(path)) return {};
    // A prefix, or a folder above or inside it, that another user may change is no machine of
    // this user's: what it holds could be anyone's.
    if (!quorb::IsOwnFolderPath(prefix) || !quorb::IsOwnFolderPath(path)) return {};
    return path;
  }
  return {};
}

}  // namespace
}  // namespace quorb

HRESULT SHGetSpecialFolderLocation(HWND /*owner*/, int folder, LPITEMIDLIST* list) {
  if (list == nullptr) return E_FAIL;
  *list = nullptr;
  std::string path = quorb::FolderPath(folder);
  if (path.empty()) return E_FAIL;
  *list = new ITEMIDLIST{std::move(path)};
  return S_OK;
}

BOOL SHGetPathFromIDListA(LPCITEMIDLIST list, LPSTR path) {
  if (path == nullptr) return FALSE;
  path[0] = '\0';
  if (list == nullptr || list->path.size() >= MAX_PATH) return FALSE;
  std::memcpy(path, list->path.c_str(), list->path.size() + 1);
  return TRUE;
}

void ILFree(LPITEMIDLIST list) { delete list; }
