#include "platform/update_lock.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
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

// The private namespace's calls, looked up when needed: every Windows since Vista has them, but a
// system that lacks them (wine 8 has none of them but the boundary's creation) must still start
// the launcher, which a missing import would stop.
struct NamespaceCalls {
  decltype(&CreateBoundaryDescriptorW) create_boundary = nullptr;
  decltype(&AddSIDToBoundaryDescriptor) add_sid = nullptr;
  decltype(&DeleteBoundaryDescriptor) delete_boundary = nullptr;
  decltype(&CreatePrivateNamespaceW) create_namespace = nullptr;
  decltype(&OpenPrivateNamespaceW) open_namespace = nullptr;
  decltype(&ClosePrivateNamespace) close_namespace = nullptr;
};

template <typename Call>
bool Find(HMODULE module, const char* name, Call& call) {
  call = reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return call != nullptr;
}

const NamespaceCalls* SystemNamespaceCalls() {
  static const NamespaceCalls calls = [] {
    NamespaceCalls found;
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr || !Find(kernel, "CreateBoundaryDescriptorW", found.create_boundary) ||
        !Find(kernel, "AddSIDToBoundaryDescriptor", found.add_sid) ||
        !Find(kernel, "DeleteBoundaryDescriptor", found.delete_boundary) ||
        !Find(kernel, "CreatePrivateNamespaceW", found.create_namespace) ||
        !Find(kernel, "OpenPrivateNamespaceW", found.open_namespace) ||
        !Find(kernel, "ClosePrivateNamespace", found.close_namespace)) {
      return NamespaceCalls{};
    }
    return found;
  }();
  return calls.close_namespace != nullptr ? &calls : nullptr;
}

// The name the namespace goes by inside this process; the boundary, not this, is what another
// process must match.
constexpr wchar_t kNamespaceAlias[] = L"QuorbLauncherUser";
constexpr char kMutexName[] = "QuorbLauncherUser\\Update";

// Opens this user's namespace, making it when no process of the user holds it now. Only a
// process whose token holds the boundary's SID can make it, and its access list lets only the
// user and SYSTEM open it or name anything in it. Null when the system cannot.
HANDLE OpenUserNamespace(const NamespaceCalls& calls, const UserIdentity& identity, SECURITY_ATTRIBUTES* security) {
  HANDLE boundary = calls.create_boundary(L"QuorbLauncherUpdate", 0);
  if (boundary == nullptr) return nullptr;
  HANDLE opened = nullptr;
  if (calls.add_sid(&boundary, identity.UserSid())) {
    // Between a "made already" and the open, its last holder may close it: try again a few times.
    for (int tries = 0; tries < 5 && opened == nullptr; ++tries) {
      opened = calls.create_namespace(security, boundary, kNamespaceAlias);
      if (opened != nullptr) break;
      if (GetLastError() != ERROR_ALREADY_EXISTS) break;
      opened = calls.open_namespace(boundary, kNamespaceAlias);
    }
  }
  const DWORD error = GetLastError();
  calls.delete_boundary(boundary);
  SetLastError(error);
  return opened;
}

struct NamespaceCloser {
  void operator()(void* opened) const { SystemNamespaceCalls()->close_namespace(opened, 0); }
};
using ScopedNamespace = std::unique_ptr<void, NamespaceCloser>;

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
    ScopedHandle mutex;
    ScopedNamespace space;
    if (const NamespaceCalls* calls = SystemNamespaceCalls()) {
      space = ScopedNamespace(OpenUserNamespace(*calls, identity, &security));
    }
    if (space) {
      // Only this user's processes can name anything here: what holds the name is this user's
      // lock, whichever of the user's launchers made it.
      mutex = ScopedHandle(CreateMutexExA(&security, kMutexName, 0, kMutexUse | READ_CONTROL));
      if (!mutex.valid()) return Attempt::kRefused;
      if (GetLastError() == ERROR_ALREADY_EXISTS && !IsUsersObject(mutex.get(), identity)) return Attempt::kRefused;
    } else {
      // Without a private namespace, one name per user in the machine's namespace, which anyone
      // may take first: then this user's updates are not kept apart, but nobody stops them.
      const std::string name = "Global\\QuorbLauncherUpdate-" + sid;
      mutex = ScopedHandle(CreateMutexExA(&security, name.c_str(), 0, kMutexUse | READ_CONTROL));
      if (!mutex.valid()) return Attempt::kNoPlace;
      if (GetLastError() == ERROR_ALREADY_EXISTS && !IsUsersObject(mutex.get(), identity)) return Attempt::kNoPlace;
    }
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
    m_namespace = space.release();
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
  // The namespace goes with its last handle; the mutex's name with it.
  if (m_namespace != nullptr) SystemNamespaceCalls()->close_namespace(m_namespace, 0);
}

}  // namespace quorb
