// The record of the highest serial of a signed parameter file that this user's launcher accepted:
// what keeps an older file, and the old setup program it names, from coming back.
#pragma once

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
// kUnreadable: a rollback must not pass for want of a record. Never blocks, never changes the
// record.
[[nodiscard]] AcceptedSerial ReadAcceptedSerial(const char* path);

// Records `serial` at `path`, when `before` (what ReadAcceptedSerial gave) is kNone, or kRead with
// a lower serial; anything else is left as it was, so the record never goes down and an
// unreadable one is never overwritten. A new record is made only this user may write (mode 0600)
// and appears whole or not at all. False when nothing could be written.
[[nodiscard]] bool RecordAcceptedSerial(const char* path, const AcceptedSerial& before, std::uint64_t serial);

}  // namespace quorb
