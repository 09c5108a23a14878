// Helpers that the Windows implementations of the platform's own operations share: handles closed
// on every way out, the user's identity, and the checks of a file that was just opened. Not for
// app/, params/, env/ or download/.
#pragma once

#include <windows.h>

#include <accctrl.h>

#include <initializer_list>
#include <memory>
#include <utility>

// Not in every SDK's headers: CreateProcess's answer for a program that asks for administrator
// rights, to a process that does not have them.
#ifndef ERROR_ELEVATION_REQUIRED
#define ERROR_ELEVATION_REQUIRED 740L
#endif

namespace quorb {

// A kernel handle, closed when this goes; closing never changes the last-error code, so a
// failure's reason survives the clean-up on its way out.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
  ScopedHandle(ScopedHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, INVALID_HANDLE_VALUE)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      Close();
      m_handle = std::exchange(other.m_handle, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Close(); }

  [[nodiscard]] HANDLE get() const { return m_handle; }
  [[nodiscard]] bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
  // Gives the handle up: the caller closes it now.
  [[nodiscard]] HANDLE release() { return std::exchange(m_handle, INVALID_HANDLE_VALUE); }

 private:
  void Close() {
    if (!valid()) return;
    const DWORD saved = GetLastError();
    CloseHandle(m_handle);
    SetLastError(saved);
    m_handle = INVALID_HANDLE_VALUE;
  }
  HANDLE m_handle;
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

// True when the owner of `object` (of `type`: a file, a kernel object) is the user of `identity`,
// the user's default owner, or one of the well-known accounts `also_trusted`. The handle needs
// READ_CONTROL.
[[nodiscard]] bool IsOwnedBy(HANDLE object, SE_OBJECT_TYPE type, const UserIdentity& identity,
                             std::initializer_list<WELL_KNOWN_SID_TYPE> also_trusted = {});

// True when the access list `acl` of a folder for the whole machine lets nobody change the folder
// or what it holds (write, add, delete, delete a child, change the list or take ownership) but
// SYSTEM, Administrators and the user of `identity` (who may harm only themselves). With
// `users_level`, the Users group may also add a folder and nothing more, and CREATOR OWNER may
// hold anything in an entry that is only inherited. False for no list at all (everyone may do
// everything) and for an entry of another kind than a plain grant or denial.
[[nodiscard]] bool LetsOnlyTheMachineChange(const ACL* acl, const UserIdentity& identity, bool users_level);

// The security descriptor of an update's private folder: a protected access list, inherited by
// what the folder holds, that grants this user everything, SYSTEM and Administrators read and
// execute, and nobody else anything. Null when the token cannot be read.
[[nodiscard]] ScopedLocalMemory PrivateFolderDescriptor();

// Starts the program at `path` through the shell with the verb "runas", as Windows starts a
// program that asks for administrator rights (CreateProcessA fails on such a program with
// ERROR_ELEVATION_REQUIRED): the user is asked to allow it. `parameters` may be null. TRUE once the
// process exists; `info` then holds its process handle, to wait on, and no thread handle. FALSE,
// with the reason in GetLastError, otherwise: ERROR_CANCELLED when the user declined.
[[nodiscard]] BOOL StartProgramElevated(const char* path, const char* parameters, PROCESS_INFORMATION* info);

}  // namespace quorb
