// The one cut setup download that waits for the next run: its bytes (KorvimbaleSetup.partial)
// and a small record beside them (the URL, the validator, the total length, the bytes kept, and
// on POSIX where the hash of those bytes stood with the kept file's stamp), in a folder of this
// user's alone (GetKeptDownloadDir). A run that updates takes it out of the store, whatever it
// then does with it, so at most one is ever kept and a finished update leaves none.
//
// The hash's state stands in for the kept bytes in the signature check of the resumed file, so it
// is used only while it is known to describe exactly those bytes: they reached the disk before
// the record that describes them (written under another name, flushed, renamed), and the kept
// file's stamp (which file, its size, its change time to the nanosecond) is still the one
// recorded. A file written to, touched, copied or restored since, a state that does not read, or
// none: the kept bytes are hashed again.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "download/setup_signature.h"
#include "platform/opened_file.h"

namespace quorb {

// Where a cut download stands: enough for a server to send the rest of that very file.
struct ResumePoint {
  std::string validator;    // a strong ETag, else Last-Modified, as the server sent it
  std::uint64_t total = 0;  // the whole file's length
  std::uint64_t kept = 0;   // the first bytes that arrived
  // Where the hash of the kept bytes stood (at most `kept` of them), when it may be continued:
  // set by the download that was cut, and by TakeKeptDownload only while the kept file is as it
  // was kept, which is then the file `kept_file`.
  std::optional<Sha256State> hashed;
  FileId kept_file{};
};

// The record's texts for a hash state, "<bytes>:<the eight words in hex>", and for a file stamp,
// "<device>:<inode>:<size>:<change time in ns>". The readers take exactly what the writers write
// (a state's bytes a multiple of the 64-byte block); anything else reads as nothing.
[[nodiscard]] std::string WriteHashState(const Sha256State& state);
[[nodiscard]] std::optional<Sha256State> ReadHashState(std::string_view text);
[[nodiscard]] std::string WriteFileStamp(const FileStamp& stamp);
[[nodiscard]] std::optional<FileStamp> ReadFileStamp(std::string_view text);

// Kept bytes are worth a request of their own only from this many on.
inline constexpr std::uint64_t kMinKeptBytes = 1024 * 1024;
// A record older than this is dropped: the server has most likely published another file.
inline constexpr std::time_t kKeptForSeconds = 7 * 24 * 60 * 60;

// Empties the store. When what it held is a download of `url` that is still fresh, of at most
// `max_bytes` in all (0: no limit), and whose bytes are all there, they are moved to
// `destination` (a new name in the update's private folder) and their point is returned (with
// the hash's state only while the kept file is untouched since it was kept); otherwise they are
// deleted and nothing is returned.
[[nodiscard]] std::optional<ResumePoint> TakeKeptDownload(const char* url, std::uint64_t max_bytes,
                                                          const char* destination);

// Keeps the cut download of `url` whose first `point.kept` bytes are the file `source`, for the
// next run: moved into the store, replacing whatever it held. With `point.hashed`, the bytes are
// flushed to the disk before the record names the state and their stamp. When it cannot be kept,
// `source` is left where it is (its update's folder removes it).
void KeepCutDownload(const char* url, const ResumePoint& point, const char* source);

// Whether `point` may wait for another run: a length and a validator to continue by, at least
// kMinKeptBytes, and not yet the whole file.
[[nodiscard]] bool IsWorthKeeping(const ResumePoint& point);

}  // namespace quorb
