// The update mutex on Windows: one holder at a time, only the user and SYSTEM in its access list,
// no other scope when its name is taken, and the holder's progress seen by a waiting launcher.
#include "platform/update_lock.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/windows/handles.h"

namespace quorb {
namespace {

std::string MutexName() {
  const UserIdentity identity = CurrentUserIdentity();
  char* raw = nullptr;
  if (identity.UserSid() == nullptr || !ConvertSidToStringSidA(identity.UserSid(), &raw)) return {};
  const ScopedLocalMemory sid(raw);
  return std::string("Global\\QuorbLauncherUpdate-") + raw;
}

// Whether the system offers private namespaces (wine 8 does not).
bool HasPrivateNamespaces() {
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  return GetProcAddress(kernel, "CreatePrivateNamespaceW") != nullptr &&
         GetProcAddress(kernel, "OpenPrivateNamespaceW") != nullptr;
}

// The lock's mutex as another process of the user reaches it, with `access`: in the user's
// private namespace (the boundary holds the user's SID), else by its name in the machine's.
ScopedHandle OpenLockMutex(DWORD access) {
  if (!HasPrivateNamespaces()) return ScopedHandle(OpenMutexA(access, FALSE, MutexName().c_str()));
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  const auto create_boundary = reinterpret_cast<decltype(&CreateBoundaryDescriptorW)>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "CreateBoundaryDescriptorW")));
  const auto add_sid = reinterpret_cast<decltype(&AddSIDToBoundaryDescriptor)>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "AddSIDToBoundaryDescriptor")));
  const auto open_namespace = reinterpret_cast<decltype(&OpenPrivateNamespaceW)>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "OpenPrivateNamespaceW")));
  const UserIdentity identity = CurrentUserIdentity();
  HANDLE boundary = create_boundary(L"QuorbLauncherUpdate", 0);
  if (boundary == nullptr || !add_sid(&boundary, identity.UserSid())) return ScopedHandle();
  // Its own alias: the lock's namespace is already open in this process under the lock's.
  if (open_namespace(boundary, L"QuorbLauncherTest") == nullptr) return ScopedHandle();
  return ScopedHandle(OpenMutexA(access, FALSE, "QuorbLauncherTest\\Update"));
}

// TryTake from a thread of its own: a mutex is its owning thread's again and again.
UpdateLock::Attempt TakeElsewhere(UpdateLock& lock) {
  UpdateLock::Attempt attempt{};
  std::thread([&] { attempt = lock.TryTake(); }).join();
  return attempt;
}

TEST(UpdateLockTest, OneHolderAtATimeAndTheNextTakesItOnceReleased) {
  auto first = std::make_unique<UpdateLock>();
  ASSERT_EQ(first->TryTake(), UpdateLock::Attempt::kTaken);
  ASSERT_TRUE(first->held());
  std::thread([] {
    UpdateLock second;
    EXPECT_EQ(second.TryTake(), UpdateLock::Attempt::kBusy);
    EXPECT_FALSE(second.held());
  }).join();
  first.reset();
  std::thread([] {
    UpdateLock third;
    EXPECT_EQ(third.TryTake(), UpdateLock::Attempt::kTaken);
  }).join();
}

TEST(UpdateLockTest, ItsAccessListGrantsOnlyTheUserAndSystem) {
  UpdateLock lock;
  ASSERT_EQ(lock.TryTake(), UpdateLock::Attempt::kTaken);
  const ScopedHandle mutex = OpenLockMutex(READ_CONTROL);
  ASSERT_TRUE(mutex.valid()) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_EQ(
      GetSecurityInfo(mutex.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &raw),
      static_cast<DWORD>(ERROR_SUCCESS));
  const ScopedLocalMemory descriptor(raw);
  ASSERT_NE(dacl, nullptr);
  const UserIdentity identity = CurrentUserIdentity();
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(system);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
  ASSERT_EQ(dacl->AceCount, 2);
  bool user = false;
  bool local_system = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    user = user || EqualSid(sid, identity.UserSid());
    local_system = local_system || EqualSid(sid, system);
  }
  EXPECT_TRUE(user);
  EXPECT_TRUE(local_system);
}

TEST(UpdateLockTest, WhatTakesTheUsersLockNameFirstDoesNotStopTheUpdate) {
  const std::string name = MutexName();
  ASSERT_FALSE(name.empty());
  struct Case {
    const char* what;
    bool held;  // a mutex that a thread of its own holds, rather than an object of another kind
  };
  const Case cases[] = {{"an event", false}, {"a held mutex of an access list that shuts the user out", true}};
  for (const Case& c : cases) {
    // Nobody but SYSTEM may even wait on it: as another user's object, it is not this user's.
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;GA;;;SY)", SDDL_REVISION_1, &raw, nullptr));
    const ScopedLocalMemory descriptor(raw);
    SECURITY_ATTRIBUTES security{sizeof(security), raw, FALSE};
    const ScopedHandle squatter(c.held ? CreateMutexA(&security, TRUE, name.c_str())
                                       : CreateEventA(&security, TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(squatter.valid()) << c.what << ": " << GetLastError();
    const UpdateLock::Attempt attempt = TakeElsewhere(*std::make_unique<UpdateLock>());
    if (HasPrivateNamespaces()) {
      // The lock is not named where anyone may name things.
      EXPECT_EQ(attempt, UpdateLock::Attempt::kTaken) << c.what;
    } else {
      // Without private namespaces, the name anyone may take first: the update goes on alone.
      EXPECT_EQ(attempt, UpdateLock::Attempt::kNoPlace) << c.what;
    }
  }
  // Nothing took its place in this session's namespace.
  const ScopedHandle local(OpenMutexA(SYNCHRONIZE, FALSE, "Local\\QuorbLauncherUpdate"));
  EXPECT_FALSE(local.valid());
}

TEST(UpdateLockTest, AWaitingLauncherSeesTheHoldersProgress) {
  UpdateLock holder;
  ASSERT_EQ(holder.TryTake(), UpdateLock::Attempt::kTaken);
  UpdateLock waiter;
  ASSERT_EQ(TakeElsewhere(waiter), UpdateLock::Attempt::kBusy);
  (void)waiter.SinceHolderProgress();
  // Marks are counted at most once a second.
  Sleep(1100);
  EXPECT_GE(waiter.SinceHolderProgress(), std::chrono::seconds(1));
  holder.MarkProgress();
  EXPECT_LT(waiter.SinceHolderProgress(), std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace quorb
