#include "download/kept_download.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/file.h"
#include "platform/opened_file.h"
#include "platform/profile.h"
#include "platform/win_types.h"

namespace quorb {
namespace {

constexpr char kSection[] = "KEPT";
constexpr char kPartialName[] = "KorvimbaleSetup.partial";
constexpr char kRecordName[] = "KorvimbaleSetup.partial.ini";

struct StorePaths {
  std::string partial;
  std::string record;
};

std::optional<StorePaths> Paths() {
  char folder[MAX_PATH];
  if (!GetKeptDownloadDir(folder)) return std::nullopt;
  return StorePaths{std::string(folder) + kPartialName, std::string(folder) + kRecordName};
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
}

}  // namespace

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
  // Bytes or a record with a second name elsewhere are another file of the user's: continued,
  // the rest of the download would be written into that file as well.
  const bool own_files = CheckRewritableFile(paths->partial.c_str()) == RewritableFile::kUsable &&
                         CheckRewritableFile(paths->record.c_str()) == RewritableFile::kUsable;
  bool usable = own_files && ReadValue(paths->record, "URL") == url && total && kept && saved &&
                *saved <= now + 24 * 60 * 60 &&
                now - std::min(now, *saved) <= static_cast<std::uint64_t>(kKeptForSeconds);
  if (usable) {
    point.total = *total;
    point.kept = *kept;
    usable = IsWorthKeeping(point) && (max_bytes == 0 || point.total <= max_bytes);
  }
  if (usable) {
    // Bytes that are not all there, or that someone else could have changed, are not continued.
    const std::optional<OpenedFile> partial = OpenedFile::OpenProgram(paths->partial.c_str());
    usable = partial && partial->size() == point.kept;
  }
  // The record goes first: should the move fail half-way, no record points at what is left.
  (void)DeleteFileA(paths->record.c_str());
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
  // Bytes without their whole record would never be continued: they go too.
  if (!WritePrivateProfileStringA(kSection, "URL", url, paths->record.c_str()) ||
      !WritePrivateProfileStringA(kSection, "VALIDATOR", validator.c_str(), paths->record.c_str()) ||
      !WritePrivateProfileStringA(kSection, "TOTAL", total.c_str(), paths->record.c_str()) ||
      !WritePrivateProfileStringA(kSection, "KEPT", kept.c_str(), paths->record.c_str()) ||
      !WritePrivateProfileStringA(kSection, "SAVED", saved.c_str(), paths->record.c_str())) {
    Empty(*paths);
  }
}

}  // namespace quorb
