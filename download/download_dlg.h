// The download dialog: shown modally it says that the latest version is being downloaded while
// it fetches one URL into one file; never shown, it is the carrier of a URL and a destination
// for the same download without any window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/kept_download.h"
#include "download/setup_signature.h"
#include "platform/framework.h"
#include "platform/opened_file.h"
#include "platform/update_lock.h"
#include "platform/win_types.h"

namespace quorb {

// Where a redirect may lead: only to the web (http or https), and never from https down to http.
[[nodiscard]] bool IsAllowedRedirect(const char* from, const char* to);

// A URL that names its scheme, http:// or https:// in any letter case. libcurl would guess a
// scheme for any other text ("host/setup.exe" goes over http), so nothing else is ever asked for.
[[nodiscard]] bool IsWebUrl(std::string_view url);

// Tells a transfer that has stalled: fewer than `min_bytes` arriving in any `window`, however
// they are spread, so that a server sending a burst now and then cannot keep a run alive.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  StallWatch(std::uint64_t min_bytes, Clock::duration window) : m_minBytes(min_bytes), m_window(window) {}

  // Takes the bytes received so far at `now` (never fewer than before); true when the last
  // `window` brought fewer than `min_bytes`.
  [[nodiscard]] bool Stalled(Clock::time_point now, std::uint64_t received);

 private:
  struct Sample {
    Clock::time_point time;
    std::uint64_t received;
  };
  std::uint64_t m_minBytes;
  Clock::duration m_window;
  // A few samples a second: the newest one at or before `now - m_window`, and all after it.
  std::deque<Sample> m_samples;
};

// An answer's `Content-Range: bytes <first>-<last>/<total>`: which bytes of the whole file it carries.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};

// Reads a Content-Range value; nothing unless it names bytes, first <= last < total, and a known
// total (`*` is not one).
[[nodiscard]] std::optional<ContentRange> ParseContentRange(std::string_view value);

// A size as the dialog shows it: "512 KB", "12.3 MB", "1.25 GB" (units of 1024, as Windows
// shows them; below a megabyte whole kilobytes, rounded up so that a byte is never "0 KB").
[[nodiscard]] std::string FormatByteCount(std::uint64_t bytes);

// The dialog's second line: `with_length` (%1 the bytes done, %2 the total, %3 the speed, %4 the
// time left as m:ss or h:mm:ss, "--:--" while nothing arrives and something is missing) when the
// length is known (more than 0), else `without_length` (%1 the bytes done, %2 the speed). Any
// other character after % stays as it is.
[[nodiscard]] std::string FormatDownloadStatus(std::string_view with_length, std::string_view without_length,
                                               std::uint64_t received, std::int64_t length,
                                               std::uint64_t bytes_per_second);

// The speed of a download over its last few seconds, from the counts it is given as time goes by.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  void Add(Clock::time_point now, std::uint64_t received);
  // Bytes a second over the samples kept (0 until two samples a moment apart).
  [[nodiscard]] std::uint64_t BytesPerSecond() const;

 private:
  struct Sample {
    Clock::time_point time;
    std::uint64_t received;
  };
  std::deque<Sample> m_samples;
};

// How far a download has come, as the thread that runs it tells the dialog that shows it.
struct DownloadProgress {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> length{-1};  // as announced; -1 while unknown
  std::atomic<bool> abandoned{false};    // the transfer is to stop
  std::uint64_t marked = 0;              // the transfer thread's: bytes at the last progress mark
};

}  // namespace quorb

// libcurl's write callback: writes the items to the FILE* in `stream` and returns the number of
// whole items written. Anything short of `count` makes libcurl end the transfer.
std::size_t WriteToFileCallback(void* data, std::size_t size, std::size_t count, void* stream);

class CQuorbDownloadDlg : public CDialog {
 public:
  // Sets up the HTTP library's global state for the life of the object.
  explicit CQuorbDownloadDlg(CDialog* parent = nullptr);
  ~CQuorbDownloadDlg() override;

  // Downloads m_szUrl into m_szFilePath (created new for a setup program; otherwise created or
  // opened first, and given the body only once it is whole, so that a failed download leaves the
  // file as it was; a write that fails part-way, on a full disk, still leaves it broken). TRUE exactly when the
  // transfer completed with a final 2xx status and the whole body was written. A URL that is not http:// or https://
  // fails before any request. A document is asked for with Cache-Control and Pragma no-cache, so that a cache on the
  // way revalidates it, and in any encoding that libcurl decodes (the file gets the decoded bytes); a setup program
  // is asked for unencoded (Accept-Encoding: identity), and an answer in another Content-Encoding fails, since
  // neither its bytes nor a range of them are the file's. Redirects are followed, at most 5, only
  // to http or https and never from https down to http. A transfer that brings fewer than 16 KiB in any 30 seconds is
  // given up, a document (not a setup program) that is not whole within 30 seconds too, and a body announced larger
  // than the free space of its file's folder fails before it is written. The transfer also stops when the run is asked
  // to end (StopRequested). Needs no window. Behind the dialog on screen the transfer runs on a thread of its own while
  // the window keeps handling its events; after BeginDownload it completes that download instead of starting another.
  BOOL DownloadToFile();

  // Starts the download at once on a thread of its own, for a dialog about to be shown: the bytes
  // flow while its window appears and waits for the first tick, whose DownloadToFile then only
  // waits for the end; or, with no window at all, for a download that runs beside another. A
  // dialog destroyed before that stops the transfer. m_setupSignature
  // must outlive the dialog. (Without a thread to be had, nothing starts, and the tick downloads
  // on its own thread, the window not answering meanwhile.)
  void BeginDownload();

  // Sets the caption and the message, and starts timer 1 (100 ms).
  BOOL OnInitDialog() override;
  // The first tick that finds the window on screen stops the timer, downloads (or waits for the
  // download begun before), and ends the dialog with IDOK or IDCANCEL; an earlier tick does
  // nothing.
  void OnTimer(UINT_PTR id);
  // Moves the progress bar to `received` of `length` bytes, or pulses it when the length is not
  // known (0 or less), and twice a second says on the second line how much has come, how fast,
  // and how long the rest will take. Only while the dialog is on screen.
  void ShowDownloadProgress(std::uint64_t received, std::int64_t length);
  // Enter, Escape and a close request do nothing: only the end of the download closes the dialog.
  void OnOK() override;
  void OnCancel() override;

  char m_szTitle[1024];
  char m_szMessage[1024];
  char m_szUrl[1024];
  char m_szFilePath[MAX_PATH];
  // The destination is a setup program: created new, private and executable (mode 0700), and
  // its bytes go through this stream as they are written, so that its signature is checked without
  // reading the file again. Null for any other download.
  quorb::SetupSignatureStream* m_setupSignature = nullptr;
  // The most bytes the body may have (0: no limit); a longer one fails the download.
  std::uint64_t m_maxBytes = 0;
  // Runs once the download has succeeded, on the download's own thread and while the dialog is
  // still on screen, so that a check that may take a while (on Windows, revocation lists fetched
  // for the setup program's signature) happens behind the dialog rather than after it; false
  // fails the download. Empty: nothing runs.
  std::function<bool()> m_checkDownload;
  // The update lock the download runs under, marked as bytes arrive; null for none.
  quorb::UpdateLock* m_updateLock = nullptr;
  // After a download that succeeded: which file received it.
  quorb::FileId m_writtenFile{};
  // A setup program's cut download to continue: its first bytes are in m_szFilePath already, and
  // the server is asked for the rest of that very file (Range and If-Range). A 206 that carries
  // exactly the rest continues the file, the kept bytes hashed again for the signature; a 200
  // starts it again from the first byte; any other answer fails the download.
  std::optional<quorb::ResumePoint> m_resume;
  // After a setup program's download that was cut (the connection lost, stalled, or stopped):
  // where it stood, when another run may continue it (see quorb::IsWorthKeeping). Never after a
  // status that is not 2xx, a body over the limit, a failed write, or an answer that refused
  // to continue.
  std::optional<quorb::ResumePoint> m_cut;

  // Stops a download begun and not waited for (BeginDownload, the dialog never on screen or gone)
  // and waits for its thread, so that m_cut and the file are final.
  void EndDownload();

  DECLARE_MESSAGE_MAP()

 private:
  struct Background;

  // The download itself, on whichever thread runs it.
  BOOL Download();
  // The download, then m_checkDownload when it succeeded.
  BOOL DownloadAndCheck();

  // The download runs behind the dialog on screen: its window keeps answering meanwhile.
  bool m_onScreen = false;
  quorb::DownloadProgress m_progress;
  // The second line's texts in the user's language, and when it last changed.
  CString m_statusFormat;
  CString m_statusNoLengthFormat;
  quorb::RateMeter m_rate;
  std::optional<std::chrono::steady_clock::time_point> m_statusShown;
  std::unique_ptr<Background> m_background;
};
