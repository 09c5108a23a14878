#include "platform/update_lock.h"

#include <windows.h>

#include <sddl.h>

#include "platform/windows/handles.h"

namespace quorb {
namespace {

// Waiting and releasing is all another user's launcher may do with the machine's mutex.
constexpr DWORD kMutexUse = SYNCHRONIZE | MUTEX_MODIFY_STATE;

HANDLE OpenMachineMutex() {
  // Every user may wait for and release the machine-wide mutex; the system and administrators
  // hold every right.
  PSECURITY_DESCRIPTOR raw = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;WD)",
                                                       SDDL_REVISION_1, &raw, nullptr);
  const ScopedLocalMemory descriptor(raw);
  SECURITY_ATTRIBUTES security{sizeof(security), raw, FALSE};
  HANDLE mutex = CreateMutexExA(raw != nullptr ? &security : nullptr, "Global\\QuorbLauncherUpdate", 0, kMutexUse);
  if (mutex != nullptr) return mutex;
  return CreateMutexExA(nullptr, "Local\\QuorbLauncherUpdate", 0, kMutexUse);
}

}  // namespace

UpdateLock::UpdateLock(bool& waited) {
  waited = false;
  const HANDLE mutex = OpenMachineMutex();
  if (mutex == nullptr) return;
  DWORD state = WaitForSingleObject(mutex, 0);
  if (state == WAIT_TIMEOUT) {
    waited = true;
    state = WaitForSingleObject(mutex, INFINITE);
  } else if (state == WAIT_ABANDONED) {
    // Its holder ended without releasing it: that update is over, one way or another.
    waited = true;
  }
  if (state != WAIT_OBJECT_0 && state != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return;
  }
  file_ = mutex;
}

UpdateLock::~UpdateLock() {
  if (!held()) return;
  ReleaseMutex(file_);
  CloseHandle(file_);
}

}  // namespace quorb
