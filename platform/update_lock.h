// One update at a time on a machine: a launcher holds this lock from before it downloads a setup
// program until that program has ended, so that two setup programs never install over each other.
// Only the launcher's user can hold it, and its holder marks its progress, so that neither
// another user nor a stopped launcher can keep an update waiting for ever.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/platform_file.h"

namespace quorb {

class UpdateLock {
 public:
  enum class Attempt {
    kTaken,    // this launcher holds it now
    kBusy,     // another launcher of this user holds it; try again later
    kNoPlace,  // there is nowhere to keep it (no machine prefix): the update goes on alone
    kRefused,  // its name is taken by something that is not this user's lock: no update
  };

  // Holds nothing until TryTake.
  UpdateLock() = default;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

  // Tries to take the lock once, without waiting. After kTaken the lock is held until this
  // object goes; a lock whose holder ended without releasing it is taken over.
  // POSIX: flock on <prefix>/update.lock, a file of mode 0600 in the user's trusted prefix,
  // never inherited by the programs the launcher starts; a lock file that is not this user's
  // own 0600 file (one that others could open) is replaced by a new one.
  // Windows: a mutex in a private namespace whose boundary holds the user's SID, so that only
  // a process of this user can make the namespace or a name in it (every session of the user
  // shares it); the namespace's and the mutex's access lists grant only the user and SYSTEM. A
  // system without private namespaces (wine) uses the mutex Global\QuorbLauncherUpdate-<user
  // SID> instead; when that name is held by another object, or by a mutex that is not the
  // user's, the update goes on alone (kNoPlace): nobody can stop it by taking the name first.
  [[nodiscard]] Attempt TryTake();

  // For a launcher that waits (after kBusy): how long ago the holder last marked progress, as
  // this object has watched it since its first TryTake.
  [[nodiscard]] std::chrono::steady_clock::duration SinceHolderProgress();

  // For the holder: tells waiting launchers that its update is moving (bytes arrive, its setup
  // program runs). Cheap to call often: at most one mark a second reaches the system.
  void MarkProgress();

  [[nodiscard]] bool held() const { return m_held; }

 private:
  // The system's half of the marks: the holder's last mark as waiting launchers read it, and a
  // new one.
  [[nodiscard]] std::uint64_t ReadMark() const;
  void WriteMark();

  PlatformFile m_file = InvalidPlatformFile();      // POSIX: the lock file; Windows: the mutex
  PlatformFile m_progress = InvalidPlatformFile();  // Windows: the shared progress counter
  void* m_progressView = nullptr;                   // Windows: its mapped view
  void* m_namespace = nullptr;                      // Windows: the private namespace of the mutex
  bool m_held = false;
  bool m_watching = false;
  std::uint64_t m_seenMark = 0;
  std::chrono::steady_clock::time_point m_seenAt{};
  std::chrono::steady_clock::time_point m_markedAt{};
};

}  // namespace quorb
