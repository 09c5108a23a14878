// The record of the highest serial of a signed parameter file that this user's launcher accepted:
// what keeps an older file, and the old setup program it names, from coming back.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorb {

enum class SerialRecordState {
  kNone,        // there is no record: no signed file was accepted yet
  kRead,        // the record holds `serial`
  kUnreadable,  // there is a record, but it cannot be trusted to hold the highest serial
};

struct AcceptedSerial {
  SerialRecordState state = SerialRecordState::kUnreadable;
  std::uint64_t serial = 0;  // 0 unless kRead
};

// Records are a few bytes; a larger one is not one this launcher wrote.
inline constexpr std::uint64_t kMaxSerialRecordBytes = 4096;

// Reads the record at `path`. Only a record that is not there is kNone. Anything else that is not
// a regular file of this user's (a folder, a FIFO, a device, a link, one it may not read, one that
// others may write), is larger than kMaxSerialRecordBytes, or holds no valid SERIAL in [SIGNED] is
// kUnreadable: a rollback must not pass for want of a record. A record that another launcher
// replaces while it is read is read again. Never blocks, never changes the record.
[[nodiscard]] AcceptedSerial ReadAcceptedSerial(const char* path);

// How long a launcher waits for the record's lock, which another launcher holds only while it
// reads, compares and writes the record.
inline constexpr std::chrono::milliseconds kSerialLockWait{3000};

enum class SerialRecording {
  kRecorded,     // the record holds `serial` now: raised to it, or holding it already
  kNotWritten,   // the record, below `serial`, could not be written and is as it was
  kBelowRecord,  // the record holds a higher serial (`recorded`): another launcher accepted a
                 // newer file meanwhile, and this one is to be refused
  kUnreadable,   // the record, read again, is kUnreadable: left as it is, the file refused
  kLockRefused,  // the record's lock file is not this user's alone: nothing read or written
  kBusy,         // the lock was not had within the wait: nothing read again or written
};

struct SerialUpdate {
  SerialRecording outcome = SerialRecording::kBusy;
  std::uint64_t recorded = 0;  // the serial the record held under the lock; 0 when none
};

// Raises the record at `path` to `serial`, never lowers it, when several launchers of the user
// record at once: under the record's exclusive lock (RecordLock, at most `wait`) the record is
// read again, as ReadAcceptedSerial reads it, and written only when it is missing or lower. The
// new record replaces the old one whole (ReplaceRecordFile: this user's alone, mode 0600 on
// POSIX, never half written); an unreadable record is never written over.
// A lock that cannot be had (a launcher stopped while it held it) gives kBusy, and the caller
// refuses its file: without the lock it cannot tell whether another launcher has just recorded a
// higher serial, and nothing it does then can lower the record. Only kRecorded and kNotWritten
// let the file in.
[[nodiscard]] SerialUpdate RecordAcceptedSerial(const char* path, std::uint64_t serial,
                                                std::chrono::milliseconds wait = kSerialLockWait);

}  // namespace quorb
