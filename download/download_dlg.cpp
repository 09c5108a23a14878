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

// Where the body goes: the file, within a size limit, and for a setup program its signature
// check too.
struct WriteTarget {
  std::FILE* file;
  std::string* document;  // a document's body, held until it is complete; null for a program
  quorb::SetupSignatureStream* signature;  // may be null
  CURL* curl;
  std::uint64_t limit;  // 0: none
  std::uint64_t written;
  quorb::StallWatch stall;
  std::uint64_t received_before;  // by the answers before this one (redirects)
  quorb::DownloadProgress* progress;
  quorb::UpdateLock* update_lock;  // may be null
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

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
  // A body of unknown length is only stopped here: more than the limit fails the download.
  if (t->limit != 0 && bytes > t->limit - t->written) {
    quorb::LogStep("download", "refused", "the body is longer than %llu bytes",
                   static_cast<unsigned long long>(t->limit));
    return 0;
  }
  if (t->written == 0) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    t->progress->length.store(length, std::memory_order_relaxed);
    // A body that cannot fit fails before it fills the disk (and the temporary folder of every
    // other program) to the last byte.
    if (length > 0) {
      const std::optional<std::uint64_t> free_bytes = quorb::FreeSpaceFor(t->file);
      if (free_bytes && static_cast<std::uint64_t>(length) > *free_bytes) {
        quorb::LogStep("download", "refused", "%lld bytes announced, %llu free", static_cast<long long>(length),
                       static_cast<unsigned long long>(*free_bytes));
        return 0;
      }
    }
    // The body's announced length lets all but its last megabyte be hashed without holding it.
    if (t->signature != nullptr && length > 0) t->signature->ExpectSize(static_cast<std::uint64_t>(length));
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
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*target.deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return CURLE_OPERATION_TIMEDOUT;
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) return result;
    curl_off_t received = 0;
    if (curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && received > 0) {
      target.received_before += static_cast<std::uint64_t>(received);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // An error page, or any other answer that is not the file, must not count as a download.
    if (status >= 200 && status < 300) return CURLE_OK;
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (status < 300 || status >= 400 || location == nullptr) return CURLE_HTTP_RETURNED_ERROR;
    if (redirects >= kMaxRedirects) return CURLE_TOO_MANY_REDIRECTS;
    if (!quorb::IsAllowedRedirect(current.c_str(), location)) return CURLE_UNSUPPORTED_PROTOCOL;
    current = location;
    // What the redirect answer carried is not part of the file.
    if (target.document != nullptr) {
      target.document->clear();
    } else if (!quorb::RestartDownloadFile(target.file)) {
      return CURLE_WRITE_ERROR;
    }
    target.written = 0;
    target.progress->received.store(0, std::memory_order_relaxed);
    if (target.signature != nullptr) target.signature->Reset();
  }
}

}  // namespace

namespace quorb {

bool IsAllowedRedirect(const char* from, const char* to) {
  if (HasScheme(to, "https")) return true;
  return HasScheme(to, "http") && !HasScheme(from, "https");
}

bool StallWatch::Stalled(Clock::time_point now, std::uint64_t received) {
  // A sample every quarter second is fine enough for a 30-second window and keeps the history
  // short at any speed.
  if (samples_.empty() || now - samples_.back().time >= std::chrono::milliseconds(250)) {
    samples_.push_back({now, received});
  }
  const Clock::time_point window_start = now - window_;
  // Keep one sample at or before the window's start: the count then, against which the window's
  // bytes are measured.
  while (samples_.size() > 1 && samples_[1].time <= window_start) samples_.pop_front();
  if (samples_.front().time > window_start) return false;  // not a whole window yet
  return received - samples_.front().received < min_bytes_;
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
  background_.reset();
  curl_global_cleanup();
}

void CQuorbDownloadDlg::BeginDownload() {
  if (background_) return;
  auto background = std::make_unique<Background>(progress_.abandoned);
  Background* shared = background.get();
  try {
    background->thread = std::thread([this, shared] {
      const BOOL result = Download();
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
  background_ = std::move(background);
}

BOOL CQuorbDownloadDlg::DownloadToFile() {
  // Behind a dialog on screen the transfer runs on a thread of its own, if it was not begun before.
  if (!background_ && on_screen_) BeginDownload();
  if (!background_) return Download();
  // Wait for the end, and meanwhile, with the dialog on screen, let the window handle its events
  // and move the bar every tenth of a second.
  const std::unique_ptr<Background> background = std::move(background_);
  std::unique_lock lock(background->mutex);
  for (;;) {
    const bool done = background->finished.wait_for(lock, kPumpInterval, [&] { return background->done; });
    if (on_screen_) {
      lock.unlock();
      ShowDownloadProgress(progress_.received.load(std::memory_order_relaxed),
                           progress_.length.load(std::memory_order_relaxed));
      PumpWaitingMessages();
      lock.lock();
    }
    if (done) break;
  }
  lock.unlock();
  background->thread.join();
  return background->result;
}

BOOL CQuorbDownloadDlg::Download() {
  const ScopedCurl curl(curl_easy_init());
  if (!curl) return FALSE;
  const bool program = m_pSetupSignature != nullptr;
  // Declared before the file, so that it is freed after the file is closed.
  std::unique_ptr<char[]> write_buffer;
  ScopedFile file(quorb::OpenDownloadFile(
      m_szFilePath, program ? quorb::DownloadFileKind::kNewProgram : quorb::DownloadFileKind::kDocument));
  if (!file) {
    quorb::LogStep("download", "failed", "%s: cannot open %s (error %lu)", m_szUrl, m_szFilePath,
                   static_cast<unsigned long>(GetLastError()));
    return FALSE;
  }
  const auto started = std::chrono::steady_clock::now();
  if (program) {
    write_buffer = std::make_unique_for_overwrite<char[]>(kProgramWriteBufferSize);
    // Should the stream refuse it, it keeps its own buffer: slower, and the same bytes.
    (void)std::setvbuf(file.get(), write_buffer.get(), _IOFBF, kProgramWriteBufferSize);
  }

  curl_easy_setopt(curl.get(), CURLOPT_URL, m_szUrl);
  progress_.received.store(0, std::memory_order_relaxed);
  progress_.length.store(-1, std::memory_order_relaxed);
  // A document, such as the parameter file, reaches its file only once it is whole: a failed
  // download leaves the last one as it was.
  std::string document;
  WriteTarget target{file.get(), program ? nullptr : &document, m_pSetupSignature, curl.get(), m_nMaxBytes, 0,
                     quorb::StallWatch(kStallBytes, kStallWindow), 0, &progress_, m_pUpdateLock,
                     std::nullopt};
  if (!program) target.deadline = std::chrono::steady_clock::now() + kDocumentDeadline;
  if (program) m_pSetupSignature->Reset();
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, WriteBodyCallback);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, kUserAgent);
#ifdef _WIN32
  // Schannel asks the certificate's revocation servers, and by default fails the download when
  // they cannot be reached (a firewall, a proxy that lets only the download through). A revoked
  // certificate still fails.
  curl_easy_setopt(curl.get(), CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  // No meter is drawn: the callback watches for a stall, and for a dialog that went away. (libcurl's
  // own low-speed limit averages over a few seconds, so a burst now and then would reset it.)
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, ProgressCallback);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &target);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  if (program) curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  // A body that announces more than the limit is refused before it is received.
  if (m_nMaxBytes != 0) curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_nMaxBytes));

  CURLcode result = Transfer(curl.get(), target, m_szUrl);
  if (result == CURLE_OK && !program && !quorb::ReplaceFileContent(file.get(), document.data(), document.size())) {
    result = CURLE_WRITE_ERROR;
  }
  m_WrittenFile = quorb::IdentifyFile(file.get());
  // A body that could not all reach the disk is no download either.
  if (std::fclose(file.release()) != 0 && result == CURLE_OK) result = CURLE_WRITE_ERROR;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  quorb::LogStep("download", result == CURLE_OK ? "done" : "failed", "%s: %s, HTTP %ld, %llu bytes in %.3f s", m_szUrl,
                 curl_easy_strerror(result), status, static_cast<unsigned long long>(target.written),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return result == CURLE_OK ? TRUE : FALSE;
}

BOOL CQuorbDownloadDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(m_szTitle);
  SetDlgItemText(IDC_DOWNLOAD_MESSAGE, m_szMessage);
  SendDlgItemMessage(IDC_DOWNLOAD_PROGRESS, PBM_SETRANGE32, 0, kProgressRange);
  // Without its timer nothing would ever end the dialog.
  if (SetTimer(kDownloadTimer, kDownloadTimerMs, nullptr) == 0) CDialog::OnCancel();
  return TRUE;
}

void CQuorbDownloadDlg::OnTimer(UINT_PTR /*id*/) {
  // The message must be on screen before the dialog waits for the download.
  if (!IsWindowVisible()) return;
  KillTimer(kDownloadTimer);
  on_screen_ = true;
  const BOOL downloaded = DownloadToFile();
  on_screen_ = false;
  if (downloaded) {
    CDialog::OnOK();
  } else {
    CDialog::OnCancel();
  }
}

void CQuorbDownloadDlg::ShowDownloadProgress(std::uint64_t received, std::int64_t length) {
  if (length <= 0) {
    // The server did not say how long the download is: the bar pulses.
    SendDlgItemMessage(IDC_DOWNLOAD_PROGRESS, PBM_SETMARQUEE, TRUE, 0);
    return;
  }
  const auto done = std::min<std::uint64_t>(received, static_cast<std::uint64_t>(length));
  SendDlgItemMessage(IDC_DOWNLOAD_PROGRESS, PBM_SETPOS,
                     static_cast<WPARAM>(done * static_cast<std::uint64_t>(kProgressRange) / static_cast<std::uint64_t>(length)), 0);
}

void CQuorbDownloadDlg::OnOK() {}

void CQuorbDownloadDlg::OnCancel() {}
