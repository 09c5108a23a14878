#include "platform/private_folder.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/windows/handles.h"

namespace quorb {
namespace {

// How long a removal waits for another program to let go of a file: a virus scanner reads a
// new program just after it was written, or as it is about to go.
constexpr ULONGLONG kLetGoMs = 2000;
constexpr DWORD kLetGoPollMs = 50;

// Runs `remove` until it succeeds, fails for another reason than a handle that another program
// holds, or `deadline` (GetTickCount64) passes. With `emptied`, the folder being removed was
// emptied: one that is still not empty holds a file that was deleted while another program had it
// open, which goes when that program lets go.
template <typename Remove>
bool RemoveWhenLetGo(Remove remove, ULONGLONG deadline, bool emptied = false) {
  for (;;) {
    if (remove()) return true;
    const DWORD error = GetLastError();
    const bool held = error == ERROR_SHARING_VIOLATION || (emptied && error == ERROR_DIR_NOT_EMPTY);
    if (!held || GetTickCount64() >= deadline) return false;
    Sleep(kLetGoPollMs);
  }
}

bool RemoveFile(const std::string& path, DWORD attributes, ULONGLONG deadline) {
  // A read-only file refuses deletion; what a setup program left there is not worth keeping.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return RemoveWhenLetGo([&] { return DeleteFileA(path.c_str()) != FALSE; }, deadline);
}

// The entries of `folder` (ending in a separator), without "." and "..".
std::vector<WIN32_FIND_DATAA> FolderEntries(const std::string& folder, const std::string& pattern) {
  std::vector<WIN32_FIND_DATAA> entries;
  WIN32_FIND_DATAA found{};
  const HANDLE find =
      FindFirstFileExA((folder + pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    if (std::string(found.cFileName) != "." && std::string(found.cFileName) != "..") entries.push_back(found);
  } while (FindNextFileA(find, &found));
  FindClose(find);
  return entries;
}

// What a setup program may have made in its folder, nested deeper than this, stays.
constexpr int kMaxRemovedDepth = 16;

// Removes `folder` with everything in it. A symbolic link or junction is removed as a name, never
// followed into.
void RemoveTree(const std::string& folder, int depth, ULONGLONG deadline) {
  const std::string inside = folder + "\\";
  for (const WIN32_FIND_DATAA& entry : FolderEntries(inside, "*")) {
    const std::string path = inside + entry.cFileName;
    const DWORD attributes = entry.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      (void)RemoveFile(path, attributes, deadline);
    } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      (void)RemoveDirectoryA(path.c_str());
    } else if (depth < kMaxRemovedDepth) {
      RemoveTree(path, depth + 1, deadline);
    }
  }
  (void)RemoveWhenLetGo([&] { return RemoveDirectoryA(folder.c_str()) != FALSE; }, deadline, /*emptied=*/true);
}

// A name that CreatePrivateFolder gives: `prefix` and six letters or digits.
bool IsMadeName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 ||
      CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                     static_cast<int>(prefix.size())) != CSTR_EQUAL) {
    return false;
  }
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Whether the folder at `path` is a folder of this user's, itself and not a link to one.
bool IsOwnPlainFolder(const std::string& path) {
  const ScopedHandle folder(CreateFileA(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  return folder.valid() && GetFileInformationByHandle(folder.get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && IsOwnedByUser(folder.get());
}

}  // namespace

std::optional<PrivateFolder> PrivateFolder::Create(const char* temp_dir, const char* prefix) {
  char folder[MAX_PATH];
  if (!CreatePrivateFolder(temp_dir, prefix, folder)) return std::nullopt;
  return PrivateFolder(InvalidPlatformFile(), folder, folder);
}

void PrivateFolder::RemoveLeftovers(const char* temp_dir, const char* prefix) {
  if (temp_dir == nullptr || prefix == nullptr || *prefix == '\0' || *temp_dir == '\0') return;
  const DWORD saved = GetLastError();
  std::string base = temp_dir;
  if (base.back() != '\\' && base.back() != '/') base += '\\';
  for (const WIN32_FIND_DATAA& entry : FolderEntries(base, std::string(prefix) + "*")) {
    const std::string path = base + entry.cFileName;
    if (!IsMadeName(entry.cFileName, prefix) || (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !IsOwnPlainFolder(path)) {
      continue;
    }
    RemoveTree(path, 1, GetTickCount64() + kLetGoMs);
  }
  SetLastError(saved);
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : m_folder(other.m_folder),
      m_name(std::move(other.m_name)),
      m_path(std::move(other.m_path)),
      m_files(std::move(other.m_files)) {
  other.m_path.clear();
  other.m_files.clear();
}

PrivateFolder::~PrivateFolder() {
  if (m_path.empty()) return;
  const DWORD saved = GetLastError();
  const ULONGLONG deadline = GetTickCount64() + kLetGoMs;
  for (const std::string& file : m_files) {
    const std::string path = m_path + "/" + file;
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      (void)RemoveWhenLetGo([&] { return DeleteFileA(path.c_str()) != FALSE; }, deadline);
    }
  }
  (void)RemoveWhenLetGo([&] { return RemoveDirectoryA(m_path.c_str()) != FALSE; }, deadline);
  SetLastError(saved);
}

std::string PrivateFolder::File(const char* name) {
  m_files.emplace_back(name);
  // The separator the launcher has always used there; the system takes either.
  return m_path + "/" + name;
}

}  // namespace quorb
