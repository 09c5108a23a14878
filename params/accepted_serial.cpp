#include "params/accepted_serial.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "params/signed_params.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/formats/profile_text.h"
#include "platform/opened_file.h"
#include "platform/record_file.h"

namespace quorb {
namespace {

constexpr char kSerialKey[] = "SERIAL";
// Launchers replace the record once a run at most, in moments: a reader that meets a replacement
// reads again, and a record that stays unreadable is refused after these tries.
constexpr int kReadAttempts = 8;
constexpr std::chrono::milliseconds kReadPause{10};

}  // namespace

AcceptedSerial ReadAcceptedSerial(const char* path) {
  AcceptedSerial result;
  for (int attempt = 1;; ++attempt) {
    // Opened as a program is: never through a link, never blocking on a FIFO, only a regular
    // file of this user's that nobody else may write.
    const std::optional<OpenedFile> file = OpenedFile::OpenProgram(path);
    if (!file) {
      if (GetLastError() == kErrorFileNotFound) {
        result.state = SerialRecordState::kNone;
        return result;
      }
      // Windows: the rename that replaces the record holds it for that moment, and an open
      // meanwhile fails (a sharing violation).
      if (attempt < kReadAttempts) {
        std::this_thread::sleep_for(kReadPause);
        continue;
      }
      return result;
    }
    // A record with a second name elsewhere is not this launcher's: refused, as its other name
    // could be anything. A record that another launcher replaces at this very moment can show
    // another link count for that moment (POSIX: none, as it loses its name): it is read again.
    if (CheckRewritableFile(path) != RewritableFile::kUsable) {
      if (attempt < kReadAttempts) {
        std::this_thread::sleep_for(kReadPause);
        continue;
      }
      return result;
    }
    if (file->size() > kMaxSerialRecordBytes) return result;
    std::string text(static_cast<std::size_t>(file->size()), '\0');
    if (!text.empty() && !file->ReadAt(0, text.data(), text.size())) return result;
    const std::optional<std::string> value = FindProfileValue(text, kSignedSection, kSerialKey);
    const std::optional<std::uint64_t> serial = value ? ParseSerial(*value) : std::nullopt;
    if (!serial) return result;
    result.state = SerialRecordState::kRead;
    result.serial = *serial;
    return result;
  }
}

SerialUpdate RecordAcceptedSerial(const char* path, std::uint64_t serial, std::chrono::milliseconds wait) {
  SerialUpdate update;
  RecordLock lock;
  switch (lock.Take(path, wait)) {
    case RecordLock::Attempt::kTaken:
      break;
    case RecordLock::Attempt::kBusy:
      update.outcome = SerialRecording::kBusy;
      return update;
    case RecordLock::Attempt::kRefused:
      update.outcome = SerialRecording::kLockRefused;
      return update;
  }
  // What the caller compared with may be gone: another launcher may have recorded since.
  const AcceptedSerial now = ReadAcceptedSerial(path);
  if (now.state == SerialRecordState::kUnreadable) {
    update.outcome = SerialRecording::kUnreadable;
    return update;
  }
  update.recorded = now.serial;
  if (now.state == SerialRecordState::kRead && now.serial >= serial) {
    update.outcome = now.serial == serial ? SerialRecording::kRecorded : SerialRecording::kBelowRecord;
    return update;
  }
  char text[64];
  const int length = std::snprintf(text, sizeof(text), "[%s]\r\n%s=%llu\r\n", kSignedSection, kSerialKey,
                                   static_cast<unsigned long long>(serial));
  if (length <= 0 || length >= static_cast<int>(sizeof(text)) ||
      !ReplaceRecordFile(path, text, static_cast<std::size_t>(length))) {
    update.outcome = SerialRecording::kNotWritten;
    return update;
  }
  update.outcome = SerialRecording::kRecorded;
  update.recorded = serial;
  return update;
}

}  // namespace quorb
