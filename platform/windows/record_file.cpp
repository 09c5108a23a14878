#include "platform/record_file.h"

#include <windows.h>

#include <string>

#include "platform/windows/handles.h"

namespace quorb {
namespace {

constexpr DWORD kRetryPauseMs = 5;
constexpr ULONGLONG kRenameRetryMs = 2000;

// A lock file with a second name elsewhere, or one that is not a plain file of this user's, is
// not this user's record lock.
bool IsOwnLockFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return IsPlainDiskFile(file) && IsOwnedByUser(file) && GetFileInformationByHandle(file, &info) &&
         info.nNumberOfLinks == 1;
}

// The folder part of `path`, without its final separator; empty when it has none.
std::string FolderOf(const std::string& path) {
  const std::size_t last = path.find_last_of("\\/");
  return last == std::string::npos || last == 0 ? std::string() : path.substr(0, last);
}

bool WriteAll(HANDLE file, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD put = 0;
    if (!::WriteFile(file, at, chunk, &put, nullptr) || put == 0) return false;
    at += put;
    size -= put;
  }
  return true;
}

}  // namespace

RecordLock::~RecordLock() {
  if (m_held) {
    OVERLAPPED whole{};
    (void)UnlockFileEx(m_file, 0, 1, 0, &whole);
  }
  ClosePlatformFile(m_file);
}

RecordLock::Attempt RecordLock::Take(const char* record_path, std::chrono::milliseconds wait) {
  if (m_held) return Attempt::kTaken;
  if (m_file == INVALID_HANDLE_VALUE) {
    const std::string path = std::string(record_path) + ".lock";
    // Never inherited (no security attributes), never through a reparse point; every launcher of
    // the user opens it at once, so reading and writing are shared.
    ScopedHandle file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return Attempt::kRefused;
    if (!IsOwnLockFile(file.get())) {
      SetLastError(ERROR_ACCESS_DENIED);
      return Attempt::kRefused;
    }
    m_file = file.release();
  }
  const ULONGLONG started = GetTickCount64();
  const ULONGLONG limit = static_cast<ULONGLONG>(wait.count() < 0 ? 0 : wait.count());
  for (;;) {
    OVERLAPPED first_byte{};
    if (LockFileEx(m_file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte)) {
      m_held = true;
      return Attempt::kTaken;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) return Attempt::kRefused;
    if (GetTickCount64() - started >= limit) return Attempt::kBusy;
    Sleep(kRetryPauseMs);
  }
}

bool ReplaceRecordFile(const char* path, const void* data, std::size_t size) {
  const std::string folder = FolderOf(path);
  char temporary[MAX_PATH];
  if (folder.empty() || GetTempFileNameA(folder.c_str(), "Qsn", 0, temporary) == 0) return false;
  const auto fail = [&temporary]() {
    const DWORD reason = GetLastError();
    DeleteFileA(temporary);
    SetLastError(reason);
    return false;
  };
  {
    const ScopedHandle out(CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
    if (!out.valid() || !WriteAll(out.get(), data, size) || !FlushFileBuffers(out.get())) return fail();
  }
  // A launcher that reads the record at this moment holds it without FILE_SHARE_DELETE, which
  // forbids the rename: it lets go within moments.
  const ULONGLONG started = GetTickCount64();
  while (!MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
        GetTickCount64() - started >= kRenameRetryMs) {
      return fail();
    }
    Sleep(kRetryPauseMs);
  }
  return true;
}

}  // namespace quorb
