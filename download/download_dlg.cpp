#include "download/download_dlg.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/diagnostic_log.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/formats/text_rules.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/update_lock.h"
#include "res/resource.h"

namespace quorb {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
// Fewer than this many bytes in any such window is a stalled transfer: a server that sends a few
// bytes a second must not keep a run (and every launcher waiting behind its update) alive.
constexpr std::uint64_t kStallBytes = 16 * 1024;
constexpr auto kStallWindow = std::chrono::seconds(30);
// A document (the parameter file) is fetched whole within this, redirects included: it comes
// before any window, so a slow server would otherwise hold a run with nothing on screen.
constexpr auto kDocumentDeadline = std::chrono::seconds(30);
// A server log tells launchers apart by this.
constexpr char kUserAgent[] = "QuorbLauncher/" QUORB_FILE_VERSION_TEXT;
constexpr int kMaxRedirects = 5;
// For a setup program, fewer and larger reads: it is hundreds of megabytes. (The signature's ring
// holds three of them, so that the hash keeps pace without a larger one.)
constexpr long kReceiveBufferSize = 1024 * 1024;
// libcurl hands the body over in pieces of at most CURL_MAX_WRITE_SIZE (16 KiB), whatever it
// received at once. Written as they come, through a stream's default buffer, they reach the file
// as writes of 4 and 12 KiB, and the kernel keeps such a file in small pages: on ext4 (Linux 6.18)
// writing a 256 MiB setup program that way cost four times what writes of a quarter megabyte
// cost, and deleting it twice as much.
constexpr std::size_t kProgramWriteBufferSize = 256 * 1024;
constexpr UINT_PTR kDownloadTimer = 1;
constexpr UINT kDownloadTimerMs = 100;
// How often a dialog on screen handles its window's events during the download.
constexpr auto kPumpInterval = std::chrono::milliseconds(100);
// The progress bar's range: thousandths of the download.
constexpr LPARAM kProgressRange = 1000;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using ScopedCurl = std::unique_ptr<CURL, CurlDeleter>;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using ScopedFile = std::unique_ptr<std::FILE, FileCloser>;

// URLs may spell their scheme in any case.
bool HasScheme(std::string_view url, std::string_view scheme) {
  return quorb::StartsWithNoCase(url, scheme) && url.substr(scheme.size()).starts_with("://");
}

// Whether the answer's body comes in an encoding of its own (gzip, br, ...) rather than as the
// file's bytes: any Content-Encoding but "identity".
bool HasContentEncoding(CURL* curl) {
  curl_header* header = nullptr;
  for (std::size_t index = 0;; ++index) {
    if (curl_easy_header(curl, "Content-Encoding", index, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr) {
      return false;
    }
    std::string_view value = header->value;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!value.empty() && !quorb::EqualsNoCase(value, "identity")) return true;
    if (index + 1 >= header->amount) return false;
  }
}

// Where the body goes: the file, within a size limit, and for a setup program its signature
// check too.
struct WriteTarget {
  std::FILE* file = nullptr;
  std::string* document = nullptr;                   // a document's body, held until it is complete; null for a program
  quorb::SetupSignatureStream* signature = nullptr;  // may be null
  CURL* curl = nullptr;
  std::uint64_t limit = 0;  // 0: none
  std::uint64_t written = 0;
  quorb::StallWatch stall{kStallBytes, kStallWindow};
  std::uint64_t received_before = 0;  // by the answers before this one (redirects)
  quorb::DownloadProgress* progress = nullptr;
  quorb::UpdateLock* update_lock = nullptr;  // may be null
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const quorb::ResumePoint* resume = nullptr;  // the kept bytes being continued; null for none
  // The current answer.
  bool answer_started = false;  // its body has begun
  bool redirect_body = false;   // it is a redirect: its body is not part of the file
  bool refused = false;         // it can not continue the kept bytes
  std::int64_t total = -1;      // the whole file's length as it tells it; -1 unknown
  std::string validator;        // its strong validator, empty for none
};

std::string HeaderValue(CURL* curl, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) return {};
  return header->value;
}

// What tells this very file from another one published at the same URL: a strong ETag, else the
// time it was last changed. A weak ETag promises no byte-for-byte equality.
std::string StrongValidator(CURL* curl) {
  std::string etag = HeaderValue(curl, "ETag");
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return HeaderValue(curl, "Last-Modified");
}

// The first bytes of an answer's body: what the answer is, and whether it may go on.
bool StartAnswer(WriteTarget& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400) {
    t.redirect_body = true;
    return true;
  }
  // A setup program's bytes are hashed and spliced as they come: an encoded body is neither the
  // file nor, for a range, a part of it.
  if (t.document == nullptr && HasContentEncoding(t.curl)) {
    quorb::LogStep("download", "refused", "the answer is encoded (Content-Encoding: %s)",
                   HeaderValue(t.curl, "Content-Encoding").c_str());
    t.refused = true;
    return false;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
  t.validator = StrongValidator(t.curl);
  std::int64_t total = length;
  bool continued = false;
  if (t.resume != nullptr) {
    const std::string content_range = HeaderValue(t.curl, "Content-Range");
    const auto log_resume = [&](const char* outcome) {
      quorb::LogStep("download-resume", outcome, "from byte %llu of %llu: HTTP %ld, Content-Range %s",
                     static_cast<unsigned long long>(t.resume->kept), static_cast<unsigned long long>(t.resume->total),
                     status, content_range.empty() ? "none" : content_range.c_str());
    };
    if (status == 206) {
      // Only the rest of the very file that was kept is spliced onto it.
      const std::optional<quorb::ContentRange> range = quorb::ParseContentRange(content_range);
      if (!range || range->first != t.resume->kept || range->total != t.resume->total ||
          range->last + 1 != range->total ||
          (length >= 0 && static_cast<std::uint64_t>(length) != range->total - range->first)) {
        log_resume("refused");
        t.refused = true;
        return false;
      }
      log_resume("continued");
      total = static_cast<std::int64_t>(range->total);
      if (t.validator.empty()) t.validator = t.resume->validator;
      continued = true;
    } else if (status == 200) {
      // The server sends the whole file (another one, or it does not do ranges): from the start.
      log_resume("restarted");
      if (!quorb::RestartDownloadFile(t.file)) return false;
      t.written = 0;
      if (t.signature != nullptr) t.signature->Reset();
    } else {
      log_resume("refused");
      t.refused = true;
      return false;
    }
  }
  t.total = total;
  t.progress->length.store(total, std::memory_order_relaxed);
  t.progress->received.store(t.written, std::memory_order_relaxed);
  // A body that cannot fit fails before it fills the disk (and the temporary folder of every
  // other program) to the last byte.
  if (length > 0) {
    const std::optional<std::uint64_t> free_bytes = quorb::FreeSpaceFor(t.file);
    if (free_bytes && static_cast<std::uint64_t>(length) > *free_bytes) {
      quorb::LogStep("download", "refused", "%lld bytes announced, %llu free", static_cast<long long>(length),
                     static_cast<unsigned long long>(*free_bytes));
      return false;
    }
  }
  // The body's announced length lets all but its last megabyte be hashed without holding it. (A
  // continued file was announced when its kept bytes were hashed again.)
  if (t.signature != nullptr && total > 0 && !continued) t.signature->ExpectSize(static_cast<std::uint64_t>(total));
  return true;
}

int ProgressCallback(void* target, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                     curl_off_t /*ulnow*/) {
  auto* t = static_cast<WriteTarget*>(target);
  if (t->progress->abandoned.load(std::memory_order_relaxed) || quorb::StopRequested()) return 1;
  const std::uint64_t received = t->received_before + static_cast<std::uint64_t>(dlnow > 0 ? dlnow : 0);
  // Launchers that wait for this update see it move while bytes arrive.
  if (t->update_lock != nullptr && received > t->progress->marked) {
    t->progress->marked = received;
    t->update_lock->MarkProgress();
  }
  // Non-zero ends the transfer (CURLE_ABORTED_BY_CALLBACK).
  if (!t->stall.Stalled(quorb::StallWatch::Clock::now(), received)) return 0;
  quorb::LogStep("download", "stalled", "fewer than %llu bytes in %lld s", static_cast<unsigned long long>(kStallBytes),
                 static_cast<long long>(kStallWindow.count()));
  return 1;
}

std::size_t WriteBodyCallback(void* data, std::size_t size, std::size_t count, void* target) {
  auto* t = static_cast<WriteTarget*>(target);
  const std::uint64_t bytes = static_cast<std::uint64_t>(size) * count;
  if (!t->answer_started) {
    t->answer_started = true;
    if (!StartAnswer(*t)) return 0;
  }
  // What a redirect answer carries is not part of the file.
  if (t->redirect_body) return count;
  // A body of unknown length is only stopped here: more than the limit fails the download.
  if (t->limit != 0 && bytes > t->limit - t->written) {
    quorb::LogStep("download", "refused", "the body is longer than %llu bytes",
                   static_cast<unsigned long long>(t->limit));
    return 0;
  }
  std::size_t written = count;
  if (t->document != nullptr) {
    t->document->append(static_cast<const char*>(data), bytes);
  } else {
    written = WriteToFileCallback(data, size, count, t->file);
    if (written != count) return written;
  }
  if (t->signature != nullptr && !t->signature->Append(data, bytes)) return 0;
  t->written += bytes;
  t->progress->received.store(t->written, std::memory_order_relaxed);
  return written;
}

// Hashes the kept bytes at the start of `file` again, exactly `kept` of them, and leaves the
// file positioned after them: the signature covers the whole file, whatever run brought its bytes.
bool HashKeptBytes(std::FILE* file, std::uint64_t kept, quorb::SetupSignatureStream& signature) {
  std::rewind(file);
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReceiveBufferSize);
  std::uint64_t read = 0;
  while (read < kept) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kept - read, kReceiveBufferSize));
    if (std::fread(buffer.get(), 1, want, file) != want || !signature.Append(buffer.get(), want)) return false;
    read += want;
  }
  // Nothing may follow the kept bytes: the rest comes from the server.
  return std::fgetc(file) == EOF && !std::ferror(file) && std::fseek(file, 0, SEEK_END) == 0;
}

// The ways a transfer ends early that say nothing against the bytes already there.
bool IsCut(CURLcode result) {
  switch (result) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using ScopedSlist = std::unique_ptr<curl_slist, SlistDeleter>;

// Runs the transfer of `url`, following redirects by hand so that every hop is checked.
CURLcode Transfer(CURL* curl, WriteTarget& target, const char* url) {
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    // Behind a proxy that the user's system settings name, nothing arrives any other way; asked
    // at every hop, since a redirect may lead to a host that the settings send direct.
    // A hop the settings say nothing of goes as libcurl's own rules send it, not through the last
    // hop's proxy.
    const std::optional<std::string> proxy = quorb::SystemProxyFor(current.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : nullptr);
    if (target.deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*target.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return CURLE_OPERATION_TIMEDOUT;
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    target.answer_started = false;
    target.redirect_body = false;
    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) return result;
    curl_off_t received = 0;
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && received > 0) {
      target.received_before += static_cast<std::uint64_t>(received);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // An error page, or any other answer that is not the file, must not count as a download.
    if (status >= 200 && status < 300) {
      // An encoded setup answer with no body never reached StartAnswer.
      if (target.document == nullptr && HasContentEncoding(curl)) return CURLE_BAD_CONTENT_ENCODING;
      return CURLE_OK;
    }
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (status < 300 || status >= 400 || location == nullptr) return CURLE_HTTP_RETURNED_ERROR;
    if (redirects >= kMaxRedirects) return CURLE_TOO_MANY_REDIRECTS;
    if (!quorb::IsAllowedRedirect(current.c_str(), location)) return CURLE_UNSUPPORTED_PROTOCOL;
    current = location;
  }
}

}  // namespace

bool IsWebUrl(std::string_view url) { return HasScheme(url, "http") || HasScheme(url, "https"); }

bool IsAllowedRedirect(const char* from, const char* to) {
  if (HasScheme(to, "https")) return true;
  return HasScheme(to, "http") && !HasScheme(from, "https");
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  // RFC 9110: "bytes" SP first "-" last "/" ( complete-length / "*" ), digits only.
  constexpr std::string_view kUnit = "bytes ";
  if (!StartsWithNoCase(value, kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto number = [&value](char end) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    std::size_t at = 0;
    for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
      const auto digit = static_cast<std::uint64_t>(value[at] - '0');
      if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    if (at == 0 || (end != '\0' ? at >= value.size() || value[at] != end : at != value.size())) return std::nullopt;
    value.remove_prefix(end != '\0' ? at + 1 : at);
    return n;
  };
  const std::optional<std::uint64_t> first = number('-');
  if (!first) return std::nullopt;
  const std::optional<std::uint64_t> last = number('/');
  if (!last) return std::nullopt;
  const std::optional<std::uint64_t> total = number('\0');
  if (!total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::string FormatByteCount(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  char text[32];
  if (bytes < kMiB) {
    std::snprintf(text, sizeof(text), "%llu KB", static_cast<unsigned long long>((bytes + 1023) / 1024));
  } else if (bytes < 1024 * kMiB) {
    std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  } else {
    std::snprintf(text, sizeof(text), "%.2f GB", static_cast<double>(bytes) / static_cast<double>(1024 * kMiB));
  }
  // The C locale's point: the launcher never sets another, and "12.3" reads in all three languages.
  return text;
}

std::string FormatDownloadStatus(std::string_view with_length, std::string_view without_length, std::uint64_t received,
                                 std::int64_t length, std::uint64_t bytes_per_second) {
  std::string values[4];
  std::string_view format;
  const std::string speed = FormatByteCount(bytes_per_second);
  if (length > 0) {
    format = with_length;
    const auto total = static_cast<std::uint64_t>(length);
    values[0] = FormatByteCount(std::min(received, total));
    values[1] = FormatByteCount(total);
    values[2] = speed;
    const std::uint64_t left = total > received ? total - received : 0;
    if (bytes_per_second == 0 && left > 0) {
      values[3] = "--:--";
    } else {
      const std::uint64_t seconds = left == 0 ? 0 : (left + bytes_per_second - 1) / bytes_per_second;
      char text[48];
      if (seconds >= 3600) {
        std::snprintf(text, sizeof(text), "%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
      } else {
        std::snprintf(text, sizeof(text), "%u:%02u", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
      }
      values[3] = text;
    }
  } else {
    format = without_length;
    values[0] = FormatByteCount(received);
    values[1] = speed;
  }
  std::string out;
  for (std::size_t at = 0; at < format.size(); ++at) {
    if (format[at] == '%' && at + 1 < format.size() && format[at + 1] >= '1' && format[at + 1] <= '4') {
      out += values[format[at + 1] - '1'];
      ++at;
    } else {
      out += format[at];
    }
  }
  return out;
}

void RateMeter::Add(Clock::time_point now, std::uint64_t received) {
  // A few seconds: steady enough to read, quick to follow a line that slows down.
  constexpr auto kWindow = std::chrono::seconds(5);
  if (!m_samples.empty() && received < m_samples.back().received) m_samples.clear();  // started over
  m_samples.push_back({now, received});
  while (m_samples.size() > 2 && now - m_samples[1].time >= kWindow) m_samples.pop_front();
}

std::uint64_t RateMeter::BytesPerSecond() const {
  if (m_samples.size() < 2) return 0;
  const auto span = std::chrono::duration<double>(m_samples.back().time - m_samples.front().time).count();
  if (span < 0.2) return 0;
  return static_cast<std::uint64_t>(static_cast<double>(m_samples.back().received - m_samples.front().received) / span);
}

bool StallWatch::Stalled(Clock::time_point now, std::uint64_t received) {
  // A sample every quarter second is fine enough for a 30-second window and keeps the history
  // short at any speed.
  if (m_samples.empty() || now - m_samples.back().time >= std::chrono::milliseconds(250)) {
    m_samples.push_back({now, received});
  }
  const Clock::time_point window_start = now - m_window;
  // Keep one sample at or before the window's start: the count then, against which the window's
  // bytes are measured.
  while (m_samples.size() > 1 && m_samples[1].time <= window_start) m_samples.pop_front();
  if (m_samples.front().time > window_start) return false;  // not a whole window yet
  return received - m_samples.front().received < m_minBytes;
}

}  // namespace quorb

std::size_t WriteToFileCallback(void* data, std::size_t size, std::size_t count, void* stream) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(stream));
}

BEGIN_MESSAGE_MAP(CQuorbDownloadDlg, CDialog)
ON_WM_TIMER()
END_MESSAGE_MAP()

// A download running on a thread of its own. However it goes away, its transfer stops and the
// thread has ended.
struct CQuorbDownloadDlg::Background {
  explicit Background(std::atomic<bool>& abandoned) : abandoned(abandoned) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    if (!thread.joinable()) return;
    abandoned.store(true, std::memory_order_relaxed);
    thread.join();
  }

  std::atomic<bool>& abandoned;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // guarded by mutex
  BOOL result = FALSE;
};

CQuorbDownloadDlg::CQuorbDownloadDlg(CDialog* parent) : CDialog(IDD_DOWNLOAD, parent) {
  m_szTitle[0] = '\0';
  m_szUrl[0] = '\0';
  m_szFilePath[0] = '\0';
  // CURL_GLOBAL_DEFAULT is CURL_GLOBAL_WIN32 with the TLS set-up that https needs.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

CQuorbDownloadDlg::~CQuorbDownloadDlg() {
  // A download the dialog never came to wait for (it could not be shown) ends with it: within
  // about a second once connected, since libcurl asks its progress callback that often, and
  // within the connect timeout before.
  m_background.reset();
  curl_global_cleanup();
}

void CQuorbDownloadDlg::BeginDownload() {
  if (m_background) return;
  auto background = std::make_unique<Background>(m_progress.abandoned);
  Background* shared = background.get();
  try {
    background->thread = std::thread([this, shared] {
      const BOOL result = DownloadAndCheck();
      {
        const std::lock_guard lock(shared->mutex);
        shared->result = result;
        shared->done = true;
      }
      shared->finished.notify_one();
    });
  } catch (const std::system_error&) {
    return;  // no thread to be had: the download starts on the tick, as it would have
  }
  m_background = std::move(background);
}

void CQuorbDownloadDlg::EndDownload() { m_background.reset(); }

BOOL CQuorbDownloadDlg::DownloadToFile() {
  // Behind a dialog on screen the transfer runs on a thread of its own, if it was not begun before.
  if (!m_background && m_onScreen) BeginDownload();
  if (!m_background) return DownloadAndCheck();
  // Wait for the end, and meanwhile, with the dialog on screen, let the window handle its events
  // and move the bar every tenth of a second.
  const std::unique_ptr<Background> background = std::move(m_background);
  std::unique_lock lock(background->mutex);
  for (;;) {
    const bool done = background->finished.wait_for(lock, quorb::kPumpInterval, [&] { return background->done; });
    if (m_onScreen) {
      lock.unlock();
      PumpWaitingMessages();
      if (IsWindow()) {
        ShowDownloadProgress(m_progress.received.load(std::memory_order_relaxed),
                             m_progress.length.load(std::memory_order_relaxed));
      } else {
        // The window went away under the download (its display lost, or destroyed by someone
        // else): the run ends as a cut download would, and nothing is drawn any more.
        m_progress.abandoned.store(true, std::memory_order_relaxed);
      }
      lock.lock();
    }
    if (done) break;
  }
  lock.unlock();
  background->thread.join();
  return background->result;
}

BOOL CQuorbDownloadDlg::DownloadAndCheck() {
  if (!Download()) return FALSE;
  if (!m_checkDownload) return TRUE;
  // A dialog that went away meanwhile ends the run as a cut download would: nothing is checked.
  return !m_progress.abandoned.load(std::memory_order_relaxed) && m_checkDownload() ? TRUE : FALSE;
}

BOOL CQuorbDownloadDlg::Download() {
  if (!quorb::IsWebUrl(m_szUrl)) {
    quorb::LogStep("download", "refused", "%s: not an http:// or https:// URL", m_szUrl);
    return FALSE;
  }
  const quorb::ScopedCurl curl(curl_easy_init());
  if (!curl) return FALSE;
  const bool program = m_setupSignature != nullptr;
  // Declared before the file, so that it is freed after the file is closed.
  std::unique_ptr<char[]> write_buffer;
  const bool resuming = program && m_resume.has_value();
  m_cut.reset();
  quorb::ScopedFile file(quorb::OpenDownloadFile(m_szFilePath, resuming  ? quorb::DownloadFileKind::kKeptProgram
                                                               : program ? quorb::DownloadFileKind::kNewProgram
                                                                         : quorb::DownloadFileKind::kDocument));
  if (!file) {
    quorb::LogStep("download", "failed", "%s: cannot open %s (error %lu)", m_szUrl, m_szFilePath,
                   static_cast<unsigned long>(GetLastError()));
    return FALSE;
  }
  const auto started = std::chrono::steady_clock::now();
  if (program) {
    write_buffer = std::make_unique_for_overwrite<char[]>(quorb::kProgramWriteBufferSize);
    // Should the stream refuse it, it keeps its own buffer: slower, and the same bytes.
    (void)std::setvbuf(file.get(), write_buffer.get(), _IOFBF, quorb::kProgramWriteBufferSize);
  }

  curl_easy_setopt(curl.get(), CURLOPT_URL, m_szUrl);
  m_progress.received.store(0, std::memory_order_relaxed);
  m_progress.length.store(-1, std::memory_order_relaxed);
  // A document, such as the parameter file, reaches its file only once it is whole: a failed
  // download leaves the last one as it was.
  std::string document;
  quorb::WriteTarget target;
  target.file = file.get();
  target.document = program ? nullptr : &document;
  target.signature = m_setupSignature;
  target.curl = curl.get();
  target.limit = m_maxBytes;
  target.progress = &m_progress;
  target.update_lock = m_updateLock;
  if (!program) target.deadline = std::chrono::steady_clock::now() + quorb::kDocumentDeadline;
  if (program) m_setupSignature->Reset();
  quorb::ScopedSlist headers;
  const auto add_header = [&headers](const std::string& line) {
    curl_slist* const list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) return false;  // the list is as it was
    (void)headers.release();
    headers.reset(list);
    return true;
  };
  if (program) {
    // A range of an encoded body is no range of the file, and the signature covers the file.
    if (!add_header("Accept-Encoding: identity")) return FALSE;
  } else {
    // A cache between the player and the origin (a CDN, a corporate proxy) must ask the origin
    // again instead of handing out the file it kept from last week.
    if (!add_header("Cache-Control: no-cache") || !add_header("Pragma: no-cache")) return FALSE;
    // Whatever encoding libcurl decodes may come (a server may send a document gzip-encoded
    // whatever it is asked); the decoded bytes are the file.
    curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "");
  }
  std::string range;
  if (resuming) {
    // The whole file's signature is checked, so the kept bytes are hashed again before the rest
    // arrives; the server sends the rest only while the file is still the one they came from.
    m_setupSignature->ExpectSize(m_resume->total);
    if (!quorb::HashKeptBytes(file.get(), m_resume->kept, *m_setupSignature)) return FALSE;
    target.resume = &*m_resume;
    target.written = m_resume->kept;
    m_progress.received.store(m_resume->kept, std::memory_order_relaxed);
    m_progress.length.store(static_cast<std::int64_t>(m_resume->total), std::memory_order_relaxed);
    range = std::to_string(m_resume->kept) + "-";
    if (!add_header("If-Range: " + m_resume->validator)) return FALSE;
    curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, quorb::WriteBodyCallback);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, quorb::kConnectTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, quorb::kUserAgent);
#ifdef _WIN32
  // Schannel asks the certificate's revocation servers, and by default fails the download when
  // they cannot be reached (a firewall, a proxy that lets only the download through). A revoked
  // certificate still fails.
  curl_easy_setopt(curl.get(), CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  // No meter is drawn: the callback watches for a stall, and for a dialog that went away. (libcurl's
  // own low-speed limit averages over a few seconds, so a burst now and then would reset it.)
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, quorb::ProgressCallback);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &target);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  if (program) curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, quorb::kReceiveBufferSize);
  // A body that announces more than the limit is refused before it is received.
  if (m_maxBytes != 0) curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_maxBytes));

  CURLcode result = quorb::Transfer(curl.get(), target, m_szUrl);
  if (result == CURLE_OK && !program && !quorb::ReplaceFileContent(file.get(), document.data(), document.size())) {
    result = CURLE_WRITE_ERROR;
  }
  m_writtenFile = quorb::IdentifyFile(file.get());
  // A body that could not all reach the disk is no download either.
  const bool closed = std::fclose(file.release()) == 0;
  if (!closed && result == CURLE_OK) result = CURLE_WRITE_ERROR;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // The last hop's URL: where the bytes came from, or where the transfer failed.
  const char* final_url = nullptr;
  if (curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &final_url) != CURLE_OK || final_url == nullptr) {
    final_url = m_szUrl;
  }
  quorb::LogStep("download", result == CURLE_OK ? "done" : "failed",
                 "%s: %s, HTTP %ld, %llu bytes in %.3f s, final URL %s", m_szUrl, curl_easy_strerror(result), status,
                 static_cast<unsigned long long>(target.written),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), final_url);
  // A proxy that refuses the tunnel is the cause, not the server behind it.
  long connect_code = 0;
  if (curl_easy_getinfo(curl.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK && connect_code != 0) {
    quorb::LogStep("download-proxy", "answered", "HTTP %ld to CONNECT", connect_code);
  }
  // A cut setup download may be continued by the next run: only bytes of an answer that carried
  // the file, that all reached the disk, of a file whose length and validator are known.
  if (program && closed && quorb::IsCut(result) && target.answer_started && !target.redirect_body && !target.refused &&
      target.total > 0) {
    quorb::ResumePoint cut{target.validator, static_cast<std::uint64_t>(target.total), target.written};
    if (quorb::IsWorthKeeping(cut)) m_cut = std::move(cut);
  }
  return result == CURLE_OK ? TRUE : FALSE;
}

BOOL CQuorbDownloadDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(m_szTitle);
  SetDlgItemText(IDC_DOWNLOAD_MESSAGE, m_szMessage);
  SendDlgItemMessage(IDC_DOWNLOAD_PROGRESS, PBM_SETRANGE32, 0, quorb::kProgressRange);
  (void)m_statusFormat.LoadString(IDS_DOWNLOAD_STATUS);
  (void)m_statusNoLengthFormat.LoadString(IDS_DOWNLOAD_STATUS_NO_LENGTH);
  // Without its timer nothing would ever end the dialog.
  if (SetTimer(quorb::kDownloadTimer, quorb::kDownloadTimerMs, nullptr) == 0) CDialog::OnCancel();
  return TRUE;
}

void CQuorbDownloadDlg::OnTimer(UINT_PTR /*id*/) {
  // The message must be on screen before the dialog waits for the download.
  if (!IsWindowVisible()) return;
  KillTimer(quorb::kDownloadTimer);
  m_onScreen = true;
  const BOOL downloaded = DownloadToFile();
  m_onScreen = false;
  if (downloaded) {
    CDialog::OnOK();
  } else {
    CDialog::OnCancel();
  }
}

void CQuorbDownloadDlg::ShowDownloadProgress(std::uint64_t received, std::int64_t length) {
  const auto now = std::chrono::steady_clock::now();
  m_rate.Add(now, received);
  // Twice a second: often enough to see it move, seldom enough to read.
  if (!m_statusShown || now - *m_statusShown >= std::chrono::milliseconds(500)) {
    m_statusShown = now;
    SetDlgItemText(IDC_DOWNLOAD_STATUS,
                   quorb::FormatDownloadStatus(m_statusFormat.GetString(), m_statusNoLengthFormat.GetString(), received,
                                               length, m_rate.BytesPerSecond())
                       .c_str());
  }
  if (length <= 0) {
    // The server did not say how long the download is: the bar pulses.
    SendDlgItemMessage(IDC_DOWNLOAD_PROGRESS, PBM_SETMARQUEE, TRUE, 0);
    return;
  }
  const auto done = std::min<std::uint64_t>(received, static_cast<std::uint64_t>(length));
  SendDlgItemMessage(IDC_DOWNLOAD_PROGRESS, PBM_SETPOS,
                     static_cast<WPARAM>(done * static_cast<std::uint64_t>(quorb::kProgressRange) /
                                         static_cast<std::uint64_t>(length)),
                     0);
}

void CQuorbDownloadDlg::OnOK() {}

void CQuorbDownloadDlg::OnCancel() {}
