#include "platform/diagnostic_log.h"

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/windows/handles.h"

namespace quorb {
namespace {

// The log as it may be written: the user's ordinary file, opened where the name itself is (never
// through a link or junction; a pipe or a device is refused), with no other name that another
// file of the user's could be reached by. Invalid otherwise, with nothing written. Shared for
// writing and deleting, so that two launchers log side by side and either may move it aside. A
// new log gets the access list of an update's private folder, not the folder's own: in a folder
// that other users may read, they could read the log too, with the addresses and paths it names.
ScopedHandle OpenLog(const char* path, std::uint64_t& size) {
  const ScopedLocalMemory descriptor = PrivateFolderDescriptor();
  if (!descriptor) return ScopedHandle();
  SECURITY_ATTRIBUTES security{sizeof(security), descriptor.get(), FALSE};
  ScopedHandle file(CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER length{};
  if (!IsPlainDiskFile(file.get()) || !IsOwnedByUser(file.get()) || !GetFileInformationByHandle(file.get(), &info) ||
      info.nNumberOfLinks != 1 || !GetFileSizeEx(file.get(), &length)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return ScopedHandle();
  }
  size = static_cast<std::uint64_t>(length.QuadPart);
  return file;
}

// True when nothing is at `path`, or the user's own ordinary file: what a move of the full log
// may replace. Another user's file, a folder, or a link there stays as it is.
bool MayReplace(const char* path) {
  const ScopedHandle file(CreateFileA(path, FILE_READ_ATTRIBUTES | READ_CONTROL,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return GetLastError() == ERROR_FILE_NOT_FOUND;
  if (IsPlainDiskFile(file.get()) && IsOwnedByUser(file.get())) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

}  // namespace

bool AppendLogLine(const char* path, std::string_view line) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::uint64_t size = 0;
  ScopedHandle file = OpenLog(path, size);
  if (!file.valid()) return false;
  if (size > 0 && size + line.size() > kMaxLogBytes) {
    // Moved by name once it is closed: the move replaces "<name>.1" itself, never what a link
    // there leads to, and only when it is the user's own file. When it cannot be moved the line
    // is dropped: the log never grows past its limit.
    file = ScopedHandle();
    const std::string older = std::string(path) + ".1";
    if (!MayReplace(older.c_str()) || !MoveFileExA(path, older.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
    file = OpenLog(path, size);
    if (!file.valid()) return false;
  }
  // Opened for appending only: each write lands whole at the end, whoever else writes.
  DWORD written = 0;
  return WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
         written == line.size();
}

}  // namespace quorb
