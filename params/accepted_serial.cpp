#include "params/accepted_serial.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "params/signed_params.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/formats/profile_text.h"
#include "platform/opened_file.h"
#include "platform/profile.h"

namespace quorb {
namespace {

constexpr char kSerialKey[] = "SERIAL";

// The folder part of `path`, without its final separator; nothing when it has none.
std::optional<std::string> FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  const char* last = slash > backslash ? slash : backslash;
  if (last == nullptr || last == path) return std::nullopt;
  return std::string(path, static_cast<std::size_t>(last - path));
}

}  // namespace

AcceptedSerial ReadAcceptedSerial(const char* path) {
  AcceptedSerial result;
  // Opened as a program is: never through a link, never blocking on a FIFO, only a regular file
  // of this user's that nobody else may write.
  const std::optional<OpenedFile> file = OpenedFile::OpenProgram(path);
  if (!file) {
    if (GetLastError() == kErrorFileNotFound) result.state = SerialRecordState::kNone;
    return result;
  }
  // The record is written again on the next accepted file: one with a second name elsewhere would
  // have that other file rewritten.
  if (CheckRewritableFile(path) != RewritableFile::kUsable) return result;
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

bool RecordAcceptedSerial(const char* path, const AcceptedSerial& before, std::uint64_t serial) {
  char text[32];
  std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(serial));
  if (before.state == SerialRecordState::kRead) {
    if (serial <= before.serial) return true;
    // A record that read well is this user's own file: it is changed in place, keeping its mode.
    return WritePrivateProfileStringA(kSignedSection, kSerialKey, text, path) != FALSE;
  }
  if (before.state != SerialRecordState::kNone) return false;
  // A first record is written into a new file of this user's beside it (GetTempFileNameA makes
  // it 0600) and then given its name, so that no half-written record is ever read as one.
  const std::optional<std::string> folder = FolderOf(path);
  char temporary[MAX_PATH];
  if (!folder || GetTempFileNameA(folder->c_str(), "Qsn", 0, temporary) == 0) return false;
  if (!WritePrivateProfileStringA(kSignedSection, kSerialKey, text, temporary) || !MoveDownloadFile(temporary, path)) {
    DeleteFileA(temporary);
    return false;
  }
  return true;
}

}  // namespace quorb
