// A small record that every launcher of one user reads and rewrites (the highest accepted serial):
// a lock that lets one launcher at a time read, compare and write it, and a write that replaces it
// whole, so that two launchers at once never lose the higher value and a cut write never leaves
// half a record.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "platform/platform_file.h"

namespace quorb {

class RecordLock {
 public:
  enum class Attempt {
    kTaken,    // this object holds the lock now
    kBusy,     // another launcher held it for the whole wait
    kRefused,  // its lock file is not one that only this user can hold: nobody may rely on it
  };

  // Holds nothing until Take.
  RecordLock() = default;
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  // Lets go of the lock. A launcher that ends in any way lets go of it too (the system does).
  ~RecordLock();

  // Takes the exclusive lock of the record at `record_path`, trying again for at most `wait`; a
  // wait of zero tries once. The lock lives in the file <record_path>.lock beside the record,
  // made when missing and never removed (a removed lock file would let two launchers each hold
  // a lock of their own), and held open only by this object, never by the programs the launcher
  // starts. Threads of one process that each hold an object exclude each other, as processes do.
  // A lock file that is not a regular file of this user's with one link that nobody else may open
  // is left as it is, and the lock refused.
  // POSIX: flock on a file of mode 0600 (no group or other bits, since flock needs only a
  // descriptor that reads), opened never through a link and never blocking on a FIFO.
  // Windows: LockFileEx on its first byte, through a handle opened never through a reparse point,
  // of a plain file owned by the user (or the user's default owner) with one link; who else may
  // open it is the record folder's access list (the user's local application data).
  [[nodiscard]] Attempt Take(const char* record_path, std::chrono::milliseconds wait);

  [[nodiscard]] bool held() const { return m_held; }

 private:
  PlatformFile m_file = InvalidPlatformFile();
  bool m_held = false;
};

// Replaces the file at `path` with one that holds exactly `size` bytes from `data`, made new
// beside it (GetTempFileNameA: only this user may write it) and given the name only once all of
// it is written, so that a reader finds the old content or the new one, never a part. Whatever
// stood at `path` is replaced, never written into: a second name of the old file keeps the old
// bytes. The caller holds the record's lock and has checked what stands there. False, with the
// reason in GetLastError, the old file as it was and nothing left beside it, when it cannot.
// POSIX: mode 0600; the bytes and then the folder reach the disk (fsync) before it returns.
// Windows: written through (FILE_FLAG_WRITE_THROUGH) and renamed with MOVEFILE_WRITE_THROUGH;
// a record that another launcher reads at that moment (its open share mode forbids a rename) is
// tried again for two seconds.
[[nodiscard]] bool ReplaceRecordFile(const char* path, const void* data, std::size_t size);

}  // namespace quorb
