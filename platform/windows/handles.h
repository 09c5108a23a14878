// Helpers that the Windows implementations of the platform's own operations share: handles closed
// on every way out, the user's identity, and the checks of a file that was just opened. Not for
// app/, params/, env/ or download/.
#pragma once

#include <windows.h>

#include <memory>
#include <utility>

namespace quorb {

// A kernel handle, closed when this goes; closing never changes the last-error code, so a
// failure's reason survives the clean-up on its way out.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Close(); }

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  // Gives the handle up: the caller closes it now.
  [[nodiscard]] HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  void Close() {
    if (!valid()) return;
    const DWORD saved = GetLastError();
    CloseHandle(handle_);
    SetLastError(saved);
    handle_ = INVALID_HANDLE_VALUE;
  }
  HANDLE handle_;
};

// Memory from LocalAlloc (security descriptors and SID texts the system hands out).
struct LocalMemoryDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
using ScopedLocalMemory = std::unique_ptr<void, LocalMemoryDeleter>;

// The user's own SID and the default owner of what the user creates (Administrators for an
// elevated administrator), from the process token. Empty when the token cannot be read.
struct UserIdentity {
  std::unique_ptr<unsigned char[]> user;   // TOKEN_USER
  std::unique_ptr<unsigned char[]> owner;  // TOKEN_OWNER
  [[nodiscard]] PSID UserSid() const;
  [[nodiscard]] PSID OwnerSid() const;
};
[[nodiscard]] UserIdentity CurrentUserIdentity();

// True when `file` is an ordinary file on disk: no folder, device, pipe or reparse point (a
// symbolic link or junction opened with FILE_FLAG_OPEN_REPARSE_POINT).
[[nodiscard]] bool IsPlainDiskFile(HANDLE file);

// True when the owner of the open `file` is the user, or the user's default owner. The handle
// needs READ_CONTROL (GENERIC_READ and GENERIC_WRITE both include it).
[[nodiscard]] bool IsOwnedByUser(HANDLE file);

}  // namespace quorb
