#include "platform/update_lock.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "platform/windows/handles.h"

namespace quorb {
namespace {

// Waiting for and releasing the mutex, reading and moving the progress counter: all a launcher
// does with them.
constexpr DWORD kMutexUse = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// The user's SID as text; empty when the token cannot be read.
std::string UserSidText(const UserIdentity& identity) {
  char* raw = nullptr;
  if (identity.UserSid() == nullptr || !ConvertSidToStringSidA(identity.UserSid(), &raw)) return {};
  const ScopedLocalMemory text(raw);
  return raw;
}

// A protected access list that grants the user and SYSTEM everything, and nobody else anything:
// another user can neither hold this user's lock nor move its progress.
ScopedLocalMemory UserOnlyDescriptor(const std::string& sid) {
  const std::string sddl = "D:P(A;;GA;;;" + sid + ")(A;;GA;;;SY)";
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr)) {
    return nullptr;
  }
  return ScopedLocalMemory(raw);
}

// Whether an object that existed before this launcher opened it belongs to this user: its owner
// is the user, the user's default owner, SYSTEM, or Administrators (what this user's elevated
// launcher makes is owned by them; and an administrator could take any lock anyway).
bool IsUsersObject(HANDLE object, const UserIdentity& identity) {
  return IsOwnedBy(object, SE_KERNEL_OBJECT, identity, {WinLocalSystemSid, WinBuiltinAdministratorsSid});
}

}  // namespace

UpdateLock::Attempt UpdateLock::TryTake() {
  if (m_held) return Attempt::kTaken;
  if (m_file == InvalidPlatformFile()) {
    const UserIdentity identity = CurrentUserIdentity();
    const std::string sid = UserSidText(identity);
    if (sid.empty()) return Attempt::kNoPlace;
    const ScopedLocalMemory descriptor = UserOnlyDescriptor(sid);
    if (!descriptor) return Attempt::kNoPlace;
    SECURITY_ATTRIBUTES security{sizeof(security), descriptor.get(), FALSE};
    // One name per user, in the machine's namespace: every session of this user shares it, and
    // no other user's launcher can hold it. A name that is taken by anything else fails here,
    // and the update with it: a lock of another scope would not keep this user's updates apart.
    const std::string name = "Global\\QuorbLauncherUpdate-" + sid;
    ScopedHandle mutex(CreateMutexExA(&security, name.c_str(), 0, kMutexUse | READ_CONTROL));
    if (!mutex.valid()) return Attempt::kRefused;
    if (GetLastError() == ERROR_ALREADY_EXISTS && !IsUsersObject(mutex.get(), identity)) return Attempt::kRefused;
    // The progress counter, in this session's namespace (a global one needs a privilege that a
    // standard user lacks): the holder counts up, a waiter watches.
    const std::string counter_name = "Local\\QuorbLauncherUpdateProgress-" + sid;
    ScopedHandle counter(CreateFileMappingA(INVALID_HANDLE_VALUE, &security, PAGE_READWRITE, 0, sizeof(std::uint64_t),
                                            counter_name.c_str()));
    if (counter.valid() && GetLastError() == ERROR_ALREADY_EXISTS && !IsUsersObject(counter.get(), identity)) {
      counter = ScopedHandle();
    }
    if (counter.valid()) {
      m_progressView = MapViewOfFile(counter.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(std::uint64_t));
      if (m_progressView != nullptr) m_progress = counter.release();
    }
    m_file = mutex.release();
  }
  const DWORD state = WaitForSingleObject(m_file, 0);
  // WAIT_ABANDONED: its holder ended without releasing it; that update is over, one way or
  // another, and the mutex is this launcher's now.
  if (state == WAIT_OBJECT_0 || state == WAIT_ABANDONED) {
    m_held = true;
    MarkProgress();
    return Attempt::kTaken;
  }
  return state == WAIT_TIMEOUT ? Attempt::kBusy : Attempt::kRefused;
}

std::uint64_t UpdateLock::ReadMark() const {
  if (m_progressView == nullptr) return 0;
  return static_cast<std::uint64_t>(InterlockedCompareExchange64(static_cast<volatile LONG64*>(m_progressView), 0, 0));
}

void UpdateLock::WriteMark() {
  if (m_progressView != nullptr) InterlockedIncrement64(static_cast<volatile LONG64*>(m_progressView));
}

UpdateLock::~UpdateLock() {
  if (m_progressView != nullptr) UnmapViewOfFile(m_progressView);
  ClosePlatformFile(m_progress);
  if (m_held) ReleaseMutex(m_file);
  ClosePlatformFile(m_file);
}

}  // namespace quorb
