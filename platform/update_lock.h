// One update at a time on a machine: a launcher holds this lock from before it downloads a setup
// program until that program has ended, so that two setup programs never install over each other.
#pragma once

#include "platform/platform_file.h"

namespace quorb {

class UpdateLock {
 public:
  // Takes the machine's update lock, waiting without a time limit while another launcher holds
  // it. `waited` tells whether it had to wait: another update has ended meanwhile, and the
  // installed client may be current now. When the lock cannot be had at all (no place for it),
  // the object holds nothing and the update goes on alone: the lock keeps updates apart, it does
  // not guard what runs.
  // POSIX: flock on <prefix>/update.lock, never inherited by the programs the launcher starts.
  // Windows: the named mutex Global\QuorbLauncherUpdate, which every user of the machine may
  // wait for (Local\QuorbLauncherUpdate, for this session only, when the global one cannot be
  // had); a mutex whose holder ended without releasing it is taken over.
  explicit UpdateLock(bool& waited);
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

  [[nodiscard]] bool held() const { return file_ != InvalidPlatformFile(); }

 private:
  PlatformFile file_ = InvalidPlatformFile();
};

}  // namespace quorb
