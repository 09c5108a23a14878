#include "download/kept_download.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/diagnostic_log.h"
#include "platform/file.h"
#include "platform/opened_file.h"
#include "platform/profile.h"
#include "platform/win_types.h"

namespace quorb {
namespace {

constexpr char kSection[] = "KEPT";
constexpr char kPartialName[] = "KorvimbaleSetup.partial";
constexpr char kRecordName[] = "KorvimbaleSetup.partial.ini";
// The record is written under this name, then flushed and renamed.
constexpr char kNewRecordName[] = "KorvimbaleSetup.partial.ini.new";

struct StorePaths {
  std::string partial;
  std::string record;
  std::string new_record;
};

std::optional<StorePaths> Paths() {
  char folder[MAX_PATH];
  if (!GetKeptDownloadDir(folder)) return std::nullopt;
  return StorePaths{std::string(folder) + kPartialName, std::string(folder) + kRecordName,
                    std::string(folder) + kNewRecordName};
}

// Decimal digits alone, as std::to_string writes them, up to `end` (or the text's end for '\0').
std::optional<std::uint64_t> ReadField(std::string_view& text, char end) {
  const std::size_t stop = end == '\0' ? text.size() : text.find(end);
  if (stop == std::string_view::npos || stop == 0 || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::uint64_t number = 0;
  const auto [at, error] = std::from_chars(text.data(), text.data() + stop, number);
  if (error != std::errc() || at != text.data() + stop) return std::nullopt;
  text.remove_prefix(end == '\0' ? stop : stop + 1);
  return number;
}

std::string ReadValue(const std::string& record, const char* key) {
  char value[2048];
  GetPrivateProfileStringA(kSection, key, "", value, sizeof(value), record.c_str());
  return value;
}

std::optional<std::uint64_t> ReadNumber(const std::string& record, const char* key) {
  const std::string text = ReadValue(record, key);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

void Empty(const StorePaths& paths) {
  (void)DeleteFileA(paths.partial.c_str());
  (void)DeleteFileA(paths.record.c_str());
  (void)DeleteFileA(paths.new_record.c_str());
}

}  // namespace

std::string WriteHashState(const Sha256State& state) {
  std::string text = std::to_string(state.bytes) + ":";
  for (const std::uint32_t word : state.words) {
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08x", static_cast<unsigned>(word));
    text += hex;
  }
  return text;
}

std::optional<Sha256State> ReadHashState(std::string_view text) {
  Sha256State state;
  const std::optional<std::uint64_t> bytes = ReadField(text, ':');
  if (!bytes || *bytes % 64 != 0 || text.size() != 8 * state.words.size()) return std::nullopt;
  state.bytes = *bytes;
  for (std::uint32_t& word : state.words) {
    for (int i = 0; i < 8; ++i) {
      const char c = text[static_cast<std::size_t>(i)];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      word = word << 4 | static_cast<std::uint32_t>(digit);
    }
    text.remove_prefix(8);
  }
  return state;
}

std::string WriteFileStamp(const FileStamp& stamp) {
  return std::to_string(stamp.id.device) + ":" + std::to_string(stamp.id.inode) + ":" + std::to_string(stamp.size) +
         ":" + std::to_string(stamp.changed_ns);
}

std::optional<FileStamp> ReadFileStamp(std::string_view text) {
  const std::optional<std::uint64_t> device = ReadField(text, ':');
  const std::optional<std::uint64_t> inode = device ? ReadField(text, ':') : std::nullopt;
  const std::optional<std::uint64_t> size = inode ? ReadField(text, ':') : std::nullopt;
  const std::optional<std::uint64_t> changed = size ? ReadField(text, '\0') : std::nullopt;
  if (!changed) return std::nullopt;
  return FileStamp{FileId{*device, *inode}, *size, *changed};
}

bool IsWorthKeeping(const ResumePoint& point) {
  return !point.validator.empty() && point.total > 0 && point.kept >= kMinKeptBytes && point.kept < point.total;
}

std::optional<ResumePoint> TakeKeptDownload(const char* url, std::uint64_t max_bytes, const char* destination) {
  const std::optional<StorePaths> paths = Paths();
  if (!paths) return std::nullopt;
  ResumePoint point;
  // The profile reader drops one pair of quotes around a value, and an ETag is quoted: the
  // validator is written inside a pair of its own.
  point.validator = ReadValue(paths->record, "VALIDATOR");
  const std::optional<std::uint64_t> total = ReadNumber(paths->record, "TOTAL");
  const std::optional<std::uint64_t> kept = ReadNumber(paths->record, "KEPT");
  const std::optional<std::uint64_t> saved = ReadNumber(paths->record, "SAVED");
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  bool usable = ReadValue(paths->record, "URL") == url && total && kept && saved && *saved <= now + 24 * 60 * 60 &&
                now - std::min(now, *saved) <= static_cast<std::uint64_t>(kKeptForSeconds);
  if (usable) {
    point.total = *total;
    point.kept = *kept;
    usable = IsWorthKeeping(point) && (max_bytes == 0 || point.total <= max_bytes);
  }
  if (usable) {
    // Bytes that are not all there, or that someone else could have changed, are not continued.
    // (Closed before the move: on Windows an open program cannot be renamed.)
    const std::optional<OpenedFile> partial = OpenedFile::OpenProgram(paths->partial.c_str());
    usable = partial && partial->size() == point.kept;
    // The hash goes on from where it stood only over the very bytes it had taken: the kept file
    // as it was kept, not written to, touched, copied or restored since.
    const std::optional<Sha256State> hashed = ReadHashState(ReadValue(paths->record, "HASHED"));
    if (usable && hashed) {
      const std::optional<FileStamp> kept_stamp = ReadFileStamp(ReadValue(paths->record, "STAMP"));
      const std::optional<FileStamp> now = partial->Stamp();
      if (kept_stamp && now && *kept_stamp == *now && hashed->bytes <= point.kept) {
        point.hashed = hashed;
        point.kept_file = now->id;
      } else {
        LogStep("download", "rehash", "the kept bytes changed since they were kept: hashed again");
      }
    }
  }
  // The record goes first: should the move fail half-way, no record points at what is left.
  (void)DeleteFileA(paths->record.c_str());
  (void)DeleteFileA(paths->new_record.c_str());
  if (usable && MoveDownloadFile(paths->partial.c_str(), destination)) return point;
  Empty(*paths);
  return std::nullopt;
}

void KeepCutDownload(const char* url, const ResumePoint& point, const char* source) {
  if (!IsWorthKeeping(point) || std::strpbrk(url, "\r\n") != nullptr ||
      point.validator.find_first_of("\r\n") != std::string::npos) {
    return;
  }
  const std::optional<StorePaths> paths = Paths();
  if (!paths) return;
  Empty(*paths);
  if (!MoveDownloadFile(source, paths->partial.c_str())) return;
  const std::string validator = "'" + point.validator + "'";
  const std::string total = std::to_string(point.total);
  const std::string kept = std::to_string(point.kept);
  const std::string saved = std::to_string(static_cast<std::uint64_t>(std::time(nullptr)));
  const char* record = paths->new_record.c_str();
  // Bytes without their whole record would never be continued: they go too.
  bool written = WritePrivateProfileStringA(kSection, "URL", url, record) &&
                 WritePrivateProfileStringA(kSection, "VALIDATOR", validator.c_str(), record) &&
                 WritePrivateProfileStringA(kSection, "TOTAL", total.c_str(), record) &&
                 WritePrivateProfileStringA(kSection, "KEPT", kept.c_str(), record) &&
                 WritePrivateProfileStringA(kSection, "SAVED", saved.c_str(), record);
  // The hash's state, only for bytes that reached the disk (a crash must not leave a record that
  // describes bytes which never did), with their stamp as they now stand in the store. Without it
  // the next run hashes them again.
  if (written && point.hashed && point.hashed->bytes <= point.kept) {
    const std::optional<FileStamp> stamp = SyncFileAndStamp(paths->partial.c_str());
    if (stamp && stamp->size == point.kept) {
      written = WritePrivateProfileStringA(kSection, "HASHED", WriteHashState(*point.hashed).c_str(), record) &&
                WritePrivateProfileStringA(kSection, "STAMP", WriteFileStamp(*stamp).c_str(), record);
    }
  }
  if (!written || !ReplaceFileDurably(record, paths->record.c_str())) Empty(*paths);
}

}  // namespace quorb
