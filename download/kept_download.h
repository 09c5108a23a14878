// The one cut setup download that waits for the next run: its bytes (KorvimbaleSetup.partial)
// and a small record beside them (the URL, the validator, the total length, the bytes kept), in
// a folder of this user's alone (GetKeptDownloadDir). A run that updates takes it out of the
// store, whatever it then does with it, so at most one is ever kept and a finished update leaves
// none.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace quorb {

// Where a cut download stands: enough for a server to send the rest of that very file.
struct ResumePoint {
  std::string validator;    // a strong ETag, else Last-Modified, as the server sent it
  std::uint64_t total = 0;  // the whole file's length
  std::uint64_t kept = 0;   // the first bytes that arrived
};

// Kept bytes are worth a request of their own only from this many on.
inline constexpr std::uint64_t kMinKeptBytes = 1024 * 1024;
// A record older than this is dropped: the server has most likely published another file.
inline constexpr std::time_t kKeptForSeconds = 7 * 24 * 60 * 60;

// Empties the store. When what it held is a download of `url` that is still fresh, of at most
// `max_bytes` in all (0: no limit), whose bytes are all there, and whose bytes and record are
// files of the launcher's own with no other name (CheckRewritableFile), they are moved to
// `destination` (a new name in the update's private folder) and their point is returned;
// otherwise they are deleted and nothing is returned.
[[nodiscard]] std::optional<ResumePoint> TakeKeptDownload(const char* url, std::uint64_t max_bytes,
                                                          const char* destination);

// Keeps the cut download of `url` whose first `point.kept` bytes are the file `source`, for the
// next run: moved into the store, replacing whatever it held. When it cannot be kept, `source`
// is left where it is (its update's folder removes it).
void KeepCutDownload(const char* url, const ResumePoint& point, const char* source);

// Whether `point` may wait for another run: a length and a validator to continue by, at least
// kMinKeptBytes, and not yet the whole file.
[[nodiscard]] bool IsWorthKeeping(const ResumePoint& point);

}  // namespace quorb
