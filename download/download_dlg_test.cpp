/*
 * Tests CQuorbDownloadDlg and the helpers it declares against a loopback HTTP server and a
 * temporary folder. DownloadToFile runs through an object that is never shown, to check what
 * counts as a download and what the file holds afterwards. StallWatch, FormatDownloadStatus,
 * ParseContentRange and IsAllowedRedirect are checked case by case with worked numbers. The
 * dialog's modal run uses ScriptedUser, which SetUp installs as the UI backend. It scripts the
 * keys and when the window counts as on screen, and logs every call the framework makes into the
 * window, so tests can compare the exact sequence.
 */
#include "download/download_dlg.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download/setup_update.h"
#include "platform/posix/ui.h"
#include "res/resource.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/support/wait.h"

namespace quorb {
namespace {

using testing::HttpResponse;
using testing::LoopbackHttpServer;

// gtest builds a new fixture for each test, so each test gets its own temporary folder and server,
// and routes and request counts never carry over between tests.
class DownloadToFileTest : public ::testing::Test {
 protected:
  // Downloads `url` into `file` (default: a fresh path in the temp folder) through an object
  // that is never shown.
  BOOL Download(const std::string& url, const std::string& file) {
    // Never shown, so DoModal, the timer and the UI backend play no part; DownloadToFile must work
    // without a window.
    CQuorbDownloadDlg dlg(nullptr);
    // snprintf with "%s" cuts a longer string to the buffer and always ends it with a zero, so an
    // overlong URL is shortened rather than overflowing m_szUrl.
    std::snprintf(dlg.m_szUrl, sizeof(dlg.m_szUrl), "%s", url.c_str());
    std::snprintf(dlg.m_szFilePath, sizeof(dlg.m_szFilePath), "%s", file.c_str());
    return dlg.DownloadToFile();
  }

  // Status defaults to 200, a final 2xx, so only the failing routes need to name one.
  static HttpResponse Body(std::string body, int status = 200) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  testing::ScopedTempDir m_dir;
  LoopbackHttpServer m_server;
};

TEST_F(DownloadToFileTest, StoresExactlyTheBody) {
  std::string binary;
  // Since 7 is odd, i * 7 runs through all 256 byte values, zeros and line ends included, so the
  // test catches a write that stops at a zero byte or translates line ends.
  for (int i = 0; i < 300000; ++i) binary += static_cast<char>(i * 7);
  m_server.Route("/bin", Body(binary));
  m_server.Route("/empty", Body(""));
  const std::string file = m_dir.Join("out");
  ASSERT_TRUE(Download(m_server.Url("/bin"), file));
  // EXPECT_TRUE rather than EXPECT_EQ, so that a failure does not print two 300000-byte strings.
  EXPECT_TRUE(testing::ReadFile(file) == binary);
  // The empty body must still succeed and must replace the binary written just before, leaving a
  // file of no bytes.
  ASSERT_TRUE(Download(m_server.Url("/empty"), file));
  EXPECT_EQ(testing::ReadFile(file), "");
}

TEST_F(DownloadToFileTest, OnlyAFinal2xxAfterAllowedRedirectsCounts) {
  m_server.Route("/file", Body("the file"));
  m_server.Route("/missing", Body("<html>404</html>", 404));
  m_server.Route("/broken", Body("<html>500</html>", 500));
  m_server.Redirect("/hop", "/file");
  // Redirects to itself until the limit of redirects is passed, so it must fail rather than loop.
  m_server.Redirect("/loop", "/loop");
  m_server.Redirect("/to-file-scheme", "file:///etc/passwd");
  m_server.Redirect("/to-ftp", "ftp://127.0.0.1/x");
  // /chainN leads to /chainN+1 and /chain6 to /file: /chain2 takes five redirects, exactly the
  // limit, and /chain1 takes six, one too many.
  for (int i = 1; i <= 6; ++i) {
    m_server.Redirect("/chain" + std::to_string(i), i == 6 ? "/file" : "/chain" + std::to_string(i + 1));
  }
  // A 302 without Location has nowhere to go, so its 302 is the final status, and that is not 2xx.
  HttpResponse no_location = Body("", 302);
  m_server.Route("/302-without-location", no_location);
  HttpResponse short_body = Body("cut");
  short_body.mode = HttpResponse::Mode::kShortBody;
  m_server.Route("/short", short_body);

  struct Case {
    const char* path;
    BOOL expected;
  };
  // What the file holds afterwards: the body after a download, and what it held before after
  // a failure, whatever part of an answer arrived.
  const Case cases[] = {
      {"/file", TRUE},    {"/hop", TRUE},       // the redirect's own body is not kept
      {"/chain2", TRUE},                        // five redirects
      {"/chain1", FALSE},                       // six
      {"/loop", FALSE},   {"/missing", FALSE},  // an error page is no download
      {"/broken", FALSE}, {"/to-file-scheme", FALSE},
      {"/to-ftp", FALSE}, {"/302-without-location", FALSE},
      {"/short", FALSE},  // a body shorter than its length
  };
  // Each case first writes "previous content", so a failure shows that the file kept its old bytes
  // rather than an error page or a partial body.
  for (const Case& c : cases) {
    const std::string file = m_dir.Join("out");
    testing::WriteFile(file, "previous content");
    EXPECT_EQ(Download(m_server.Url(c.path), file), c.expected) << c.path;
    EXPECT_EQ(testing::ReadFile(file), c.expected ? "the file" : "previous content") << c.path;
  }
}

TEST_F(DownloadToFileTest, FailuresBeforeAnyTransfer) {
  // A port on which nothing listens: take one, then let it go.
  std::string refused_url;
  {
    // The server is destroyed at the end of this block, so its port is free again and a connection
    // to refused_url is refused.
    LoopbackHttpServer gone;
    refused_url = gone.Url("/x");
  }
  const std::string file = m_dir.Join("out");
  struct Case {
    std::string url;
    std::string file;
    bool file_left;
  };
  // A URL that names no web scheme is refused before the file is touched.
  const Case cases[] = {
      {"", file, false},
      {"FALSE", file, false},  // the default of a missing setup URL
      {"file:///etc/hostname", file, false},
      {m_server.Url("/x").substr(std::string("http://").size()), file, false},  // libcurl would guess http
      {"http:/" + m_server.Url("/x").substr(std::string("http://").size()), file, false},
      {refused_url, file, true},
      {m_server.Url("/x"), m_dir.Join("no such folder/out"), false},
  };
  // Removing the file first lets FileExists show whether this very download created it.
  for (const Case& c : cases) {
    ::unlink(file.c_str());
    const std::size_t requests_before = m_server.Requests().size();
    EXPECT_FALSE(Download(c.url, c.file)) << c.url;
    EXPECT_EQ(testing::FileExists(c.file), c.file_left) << c.url;
    if (c.file_left) {
      // Only the refused connection leaves a file, and an empty one: the file is created or opened
      // before the connection fails, and it gets no body.
      EXPECT_EQ(testing::ReadFile(c.file), "") << c.url;
    }
    // An unchanged count shows that none of these cases reached m_server. The missing folder fails
    // although its URL points at m_server, so the file is opened before any request goes out.
    EXPECT_EQ(m_server.Requests().size(), requests_before) << c.url;
  }
}

// Limit 4096. /endless announces no length, so it can only be stopped as its bytes arrive; /big is
// 5000 bytes; /fits is exactly 4096, which shows that a body as long as the limit is still
// allowed.
TEST_F(DownloadToFileTest, ABodyLargerThanTheLimitFails) {
  HttpResponse endless;
  endless.mode = HttpResponse::Mode::kChunkedForever;
  m_server.Route("/endless", endless);
  m_server.Route("/big", Body(std::string(5000, 'b')));
  m_server.Route("/fits", Body(std::string(4096, 'f')));
  struct Case {
    const char* path;
    BOOL expected;
  };
  const Case cases[] = {{"/endless", FALSE}, {"/big", FALSE}, {"/fits", TRUE}};
  for (const Case& c : cases) {
    CQuorbDownloadDlg dlg(nullptr);
    std::snprintf(dlg.m_szUrl, sizeof(dlg.m_szUrl), "%s", m_server.Url(c.path).c_str());
    std::snprintf(dlg.m_szFilePath, sizeof(dlg.m_szFilePath), "%s", m_dir.Join("out").c_str());
    dlg.m_maxBytes = 4096;
    EXPECT_EQ(dlg.DownloadToFile(), c.expected) << c.path;
    // Whatever the outcome, the file never holds more than the limit: the failed cases leave it as
    // it was, and /fits writes exactly 4096 bytes.
    EXPECT_LE(testing::ReadFile(m_dir.Join("out")).size(), 4096u) << c.path;
  }
}

// Worked cases with a 30-byte, 30-second window. "10 bytes every 25 seconds" has 20 bytes by 25 s,
// so the first 30-second window brings only 10 and stalls by 30 s. "100 bytes once a minute"
// brings nothing between 0 and 30 s, so its burst at 60 s comes too late. "2 bytes a second"
// brings 60 bytes in every window and never stalls.
TEST(StallWatchTest, FewerThan30BytesInAny30SecondsIsAStallHoweverTheyAreSpread) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::uint64_t (*received_at)(int ms);  // bytes received by then
    int stalls_from_ms;                    // -1: never within the 3 minutes looked at
    int stalls_by_ms;
  };
  const Case cases[] = {
      {"nothing at all", [](int) -> std::uint64_t { return 0; }, 30000, 30500},
      {"10 bytes every 25 seconds", [](int ms) -> std::uint64_t { return 10u * (ms / 25000 + 1); }, 30000, 55500},
      {"2 bytes a second", [](int ms) -> std::uint64_t { return 2u * (ms / 1000); }, -1, -1},
      {"a megabyte, then silence", [](int ms) -> std::uint64_t { return ms < 5000 ? ms * 200u : 1u << 20; }, 35000,
       35500},
      {"100 bytes once a minute", [](int ms) -> std::uint64_t { return 100u * (ms / 60000 + 1); }, 30000, 30500},
  };
  for (const Case& c : cases) {
    StallWatch watch(30, std::chrono::seconds(30));
    // A fixed start point, not the real clock, so the outcome does not depend on when the test
    // runs.
    const auto start = StallWatch::Clock::time_point{} + std::chrono::hours(1);
    int stalled_at = -1;
    // libcurl calls its progress function at least once a second, and far more often while data flows.
    for (int ms = 0; ms <= 180000; ms += 100) {
      if (watch.Stalled(start + milliseconds(ms), c.received_at(ms))) {
        stalled_at = ms;
        break;
      }
    }
    if (c.stalls_from_ms < 0) {
      EXPECT_EQ(stalled_at, -1) << c.what;
    } else {
      EXPECT_GE(stalled_at, c.stalls_from_ms) << c.what;
      EXPECT_LE(stalled_at, c.stalls_by_ms) << c.what;
    }
  }
}

// The redirect and its target are each asked with the same User-Agent, so both requests name the
// launcher.
TEST_F(DownloadToFileTest, EveryRequestNamesTheLauncherAndItsVersion) {
  m_server.Route("/file", Body("the file"));
  m_server.Redirect("/hop", "/file");
  ASSERT_TRUE(Download(m_server.Url("/hop"), m_dir.Join("out")));
  EXPECT_EQ(m_server.UserAgents(), (std::vector<std::string>{"QuorbLauncher/1.0.0.14", "QuorbLauncher/1.0.0.14"}));
}

// The time left is rounded up. 1 MiB left at 1024 B/s is exactly 1024 s, shown as 17:04. Just
// under 1 GiB left at 100 MiB/s is about 10.2 s, shown as 0:11. 1 GiB at 100 KiB/s is 10485.76 s,
// shown as 2:54:46. 512 KiB + 1 byte rounds up to 513 KB. A length of 0 or -1 selects the format
// without a length.
TEST(DownloadStatusTest, SaysBytesSpeedAndTimeLeftOrOnlyBytesAndSpeedWithoutALength) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const char* with = "%1 of %2 (%3/s, %4 left)";
  const char* without = "%1 (%2/s)";
  struct Case {
    std::uint64_t received;
    std::int64_t length;
    std::uint64_t speed;
    const char* shown;
  };
  const Case cases[] = {
      {0, 50 * kMiB, 0, "0 KB of 50.0 MB (0 KB/s, --:-- left)"},
      {kMiB, 2 * kMiB, 1024, "1.0 MB of 2.0 MB (1 KB/s, 17:04 left)"},
      {0, 1024 * kMiB, 100 * 1024, "0 KB of 1.00 GB (100 KB/s, 2:54:46 left)"},
      {20 * kMiB, 50 * kMiB, 2 * kMiB, "20.0 MB of 50.0 MB (2.0 MB/s, 0:15 left)"},
      {512 * 1024 + 1, 1024 * kMiB, 100 * kMiB, "513 KB of 1.00 GB (100.0 MB/s, 0:11 left)"},
      {3 * kMiB, 3 * kMiB, 5 * kMiB, "3.0 MB of 3.0 MB (5.0 MB/s, 0:00 left)"},
      {4 * kMiB, 3 * kMiB, 5 * kMiB, "3.0 MB of 3.0 MB (5.0 MB/s, 0:00 left)"},  // never more than the whole
      {700 * kMiB, -1, 3 * kMiB, "700.0 MB (3.0 MB/s)"},
      {0, 0, 0, "0 KB (0 KB/s)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDownloadStatus(with, without, c.received, c.length, c.speed), c.shown) << c.shown;
  }
  // The order is the language's: a table may put the total first; a stray % stays.
  EXPECT_EQ(FormatDownloadStatus("%2 중 %1 %% %9 %", "", kMiB, 2 * kMiB, 0), "2.0 MB 중 1.0 MB %% %9 %");
}

// "Bytes" is read in any letter case. A total of 18446744073709551615, the largest 64-bit value,
// is read, with last one below it; one more overflows and is refused.
TEST(ContentRangeTest, OnlyAWholeByteRangeWithAKnownTotalIsRead) {
  struct Case {
    const char* value;
    bool read;
    std::uint64_t first, last, total;
  };
  const Case cases[] = {
      {"bytes 100-999/1000", true, 100, 999, 1000},
      {"Bytes 0-0/1", true, 0, 0, 1},
      {"bytes 0-18446744073709551614/18446744073709551615", true, 0, 18446744073709551614u, 18446744073709551615u},
      {"bytes 100-999/*", false, 0, 0, 0},      // the total is not known
      {"bytes */1000", false, 0, 0, 0},         // an unsatisfied range
      {"bytes 999-100/1000", false, 0, 0, 0},   // backwards
      {"bytes 100-1000/1000", false, 0, 0, 0},  // past the end
      {"bytes 100-999/1000 ", false, 0, 0, 0},  // anything after the total
      {"bytes -100-999/1000", false, 0, 0, 0},
      {"bytes 100 - 999/1000", false, 0, 0, 0},
      {"items 100-999/1000", false, 0, 0, 0},
      {"bytes 0-1/18446744073709551616", false, 0, 0, 0},  // more than 64 bits
      {"bytes 0-1/99999999999999999999999", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"bytes ", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<ContentRange> range = ParseContentRange(c.value);
    ASSERT_EQ(range.has_value(), c.read) << c.value;
    if (!range) continue;
    EXPECT_EQ(range->first, c.first) << c.value;
    EXPECT_EQ(range->last, c.last) << c.value;
    EXPECT_EQ(range->total, c.total) << c.value;
  }
}

// The scheme is compared in any letter case, so HTTPS to http is still a downgrade. "http:/b"
// lacks the second slash and is not a web URL.
TEST(RedirectTest, OnlyToTheWebAndNeverDownToPlainHttp) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"http://a/x", "http://b/y", true},
      {"http://a/x", "https://b/y", true},
      {"https://a/x", "https://b/y", true},
      {"https://a/x", "http://b/y", false},
      {"HTTPS://a/x", "http://b/y", false},
      {"http://a/x", "HTTP://b/y", true},
      {"http://a/x", "file:///etc/passwd", false},
      {"http://a/x", "ftp://b/y", false},
      {"http://a/x", "httpx://b/y", false},
      {"http://a/x", "", false},
      {"http://a/x", "http:/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAllowedRedirect(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

// The constructor leaves the strings empty. An empty URL names no scheme, so the download fails
// before any request.
TEST_F(DownloadToFileTest, AnObjectThatIsNeverShownStartsEmpty) {
  CQuorbDownloadDlg dlg(nullptr);
  EXPECT_STREQ(dlg.m_szTitle, "");
  EXPECT_STREQ(dlg.m_szUrl, "");
  EXPECT_STREQ(dlg.m_szFilePath, "");
  EXPECT_FALSE(dlg.DownloadToFile());
}

// A user at the dialog, played by the test: the keys pressed, and when the window counts as on
// screen. Everything else about the dialog is the real framework and the real download.
class ScriptedUser final : public UiBackend {
 public:
  // Each call the framework makes into the window becomes one line of user.log, in order, so a
  // test can check the whole sequence at once.
  struct Dialog final : DialogWindow {
    explicit Dialog(ScriptedUser& user, const DialogLayout& layout) : user(user) {
      user.log.push_back("create " + layout.caption + " | " + layout.text + " | " + std::to_string(layout.width_du) +
                         "x" + std::to_string(layout.height_du));
    }
    ~Dialog() override { user.log.push_back("destroy"); }
    void SetCaption(const std::string& caption) override { user.log.push_back("caption " + caption); }
    void SetItemText(int id, const std::string& text) override {
      user.log.push_back("text " + std::to_string(id) + " " + text);
    }
    void Show() override { user.log.push_back("show"); }
    // Answers "not visible" invisible_checks times, counting down, and "visible" from then on;
    // this lets a test make early timer ticks come before the window is on screen.
    bool IsVisible() override {
      const bool visible = user.invisible_checks == 0;
      if (!visible) --user.invisible_checks;
      user.log.push_back(visible ? "visible" : "not yet visible");
      return visible;
    }
    void SetProgress(int id, int permille) override {
      // Only what a user would notice: the first sign of progress, and the bar full.
      if (permille != user.last_progress && (permille == 1000 || user.last_progress == -2)) {
        user.log.push_back("progress " + std::to_string(id) + " " + std::to_string(permille));
      }
      user.last_progress = permille;
    }
    // Only counts how often the framework lets the window handle its events.
    void HandlePendingEvents() override { ++user.pumps; }
    // Hands out the scripted keys in order, each once, then kNone; the time to wait is ignored.
    DialogInput WaitForInput(int) override {
      if (user.keys.empty()) return DialogInput::kNone;
      const DialogInput key = user.keys.front();
      user.keys.erase(user.keys.begin());
      user.log.push_back(key == DialogInput::kEnter ? "enter" : key == DialogInput::kEscape ? "escape" : "close");
      return key;
    }
    ScriptedUser& user;
  };

  void ShowMessageBox(const std::string& caption, const std::string& text) override {
    log.push_back("box " + caption + ": " + text);
  }
  std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogLayout& layout) override {
    // no_window makes window creation fail, which DoModal has to handle.
    if (no_window) return nullptr;
    return std::make_unique<Dialog>(*this, layout);
  }

  std::vector<DialogInput> keys;
  int invisible_checks = 0;
  int last_progress = -2;  // none yet
  int pumps = 0;
  bool no_window = false;
  std::vector<std::string> log;
};

class DownloadDialogTest : public DownloadToFileTest {
 protected:
  // Installed for each test and removed in TearDown, so no later code reaches a ScriptedUser that
  // is already destroyed.
  void SetUp() override { SetUiBackendForTesting(&m_user); }
  void TearDown() override { SetUiBackendForTesting(nullptr); }

  int ShowDialog(const std::string& url, const std::string& file) {
    CQuorbDownloadDlg dlg(nullptr);
    std::snprintf(dlg.m_szTitle, sizeof(dlg.m_szTitle), "Korvimbale Player");
    std::snprintf(dlg.m_szMessage, sizeof(dlg.m_szMessage), "Downloading recent version.");
    std::snprintf(dlg.m_szUrl, sizeof(dlg.m_szUrl), "%s", url.c_str());
    std::snprintf(dlg.m_szFilePath, sizeof(dlg.m_szFilePath), "%s", file.c_str());
    // Returns what DoModal returns: IDOK, IDCANCEL, or -1 when no window could be created.
    return dlg.DoModal();
  }

  ScriptedUser m_user;
};

// Enter, Escape and Close all arrive before the download, and the log shows that none of them ends
// the dialog. Two ticks find the window not yet on screen; the third downloads. The 11 bytes are
// shown as "1 KB" because kilobytes are rounded up, and "0 KB/s" because one sample gives no
// speed.
TEST_F(DownloadDialogTest, OnlyTheEndOfTheDownloadClosesTheDialog) {
  m_server.Route("/setup", Body("setup bytes"));
  m_user.keys = {DialogInput::kEnter, DialogInput::kEscape, DialogInput::kClose};
  m_user.invisible_checks = 2;  // two ticks come before the window is on screen
  const std::string file = m_dir.Join("KorvimbaleSetup.exe");
  EXPECT_EQ(ShowDialog(m_server.Url("/setup"), file), IDOK);
  EXPECT_EQ(testing::ReadFile(file), "setup bytes");
  EXPECT_EQ(m_server.Requests().size(), 1u);
  const std::vector<std::string> expected = {
      "create QuorbLauncher | 최신버전을 다운로드하고 있습니다. | 151x50",  // the template as compiled
      "caption Korvimbale Player",
      "text " + std::to_string(IDC_DOWNLOAD_MESSAGE) + " Downloading recent version.",
      "show",
      "enter",
      "escape",
      "close",
      "not yet visible",
      "not yet visible",
      "visible",
      // The whole body came in one piece: the bar is full at the first look, and the second line
      // says so in the neutral language's words.
      "text " + std::to_string(IDC_DOWNLOAD_STATUS) + " 1 KB of 1 KB (0 KB/s, 0:00 left)",
      "progress " + std::to_string(IDC_DOWNLOAD_PROGRESS) + " 1000",
      "destroy",
  };
  // The Korean initial text reaches the backend in the locale's character set; under the C
  // locale it is question marks, so compare that row by its shape.
  ASSERT_EQ(m_user.log.size(), expected.size()) << ::testing::PrintToString(m_user.log);
  // Row 0 is checked only by its start and end, because its Korean text depends on the locale.
  EXPECT_TRUE(m_user.log[0].starts_with("create QuorbLauncher | ")) << m_user.log[0];
  EXPECT_TRUE(m_user.log[0].ends_with(" | 151x50")) << m_user.log[0];
  for (std::size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(m_user.log[i], expected[i]) << "step " << i;
}

// The server sends the first 11 bytes, then holds the rest until Release. The empty log shows that
// the transfer started before any window existed; a single request shows that the tick completed
// it rather than starting another.
TEST_F(DownloadDialogTest, ADownloadBegunBeforeTheWindowIsTheOneTheTickCompletes) {
  HttpResponse held = Body("setup bytes, the second half held back");
  held.mode = HttpResponse::Mode::kHoldAfter;
  held.hold_after = 11;
  m_server.Route("/setup", held);
  m_user.invisible_checks = 2;
  const std::string file = m_dir.Join("KorvimbaleSetup.exe");
  CQuorbDownloadDlg dlg(nullptr);
  std::snprintf(dlg.m_szUrl, sizeof(dlg.m_szUrl), "%s", m_server.Url("/setup").c_str());
  std::snprintf(dlg.m_szFilePath, sizeof(dlg.m_szFilePath), "%s", file.c_str());
  dlg.BeginDownload();
  // The request is out and half the body in before any window exists.
  ASSERT_TRUE(testing::WaitFor([&] { return m_server.Holding() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(m_user.log.empty());
  m_server.Release();
  // Release came first, so the held rest can arrive while DoModal's tick waits for the end of the
  // download.
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(testing::ReadFile(file), "setup bytes, the second half held back");
  EXPECT_EQ(m_server.Requests().size(), 1u);
  EXPECT_EQ(m_user.log.back(), "destroy");
}

// While the dialog is destroyed the server is still holding the body back. The scope can end only
// if the destructor stops the transfer and waits for its thread; otherwise the test would hang
// here. Release afterwards lets the server's handler finish.
TEST_F(DownloadDialogTest, ADialogThatIsNeverShownStopsTheDownloadItBegan) {
  HttpResponse held = Body(std::string(4096, 'x'));
  held.mode = HttpResponse::Mode::kHoldAfter;
  held.hold_after = 100;
  m_server.Route("/setup", held);
  {
    CQuorbDownloadDlg dlg(nullptr);
    std::snprintf(dlg.m_szUrl, sizeof(dlg.m_szUrl), "%s", m_server.Url("/setup").c_str());
    std::snprintf(dlg.m_szFilePath, sizeof(dlg.m_szFilePath), "%s", m_dir.Join("KorvimbaleSetup.exe").c_str());
    dlg.BeginDownload();
    ASSERT_TRUE(testing::WaitFor([&] { return m_server.Holding() == 1; }, std::chrono::seconds(10)));
  }  // returns, and the transfer with it, although the rest of the body never comes
  m_server.Release();
}

// TMPDIR points at a folder of the test's own, so the update's folder is created where the test
// can check afterwards that it is gone. With no window the dialog fails while 32 KiB have arrived.
TEST_F(DownloadDialogTest, AnUpdateWhoseDialogCannotBeShownStopsItsDownloadAndLeavesNothing) {
  HttpResponse held = Body(std::string(64 << 10, 's'));
  held.mode = HttpResponse::Mode::kHoldAfter;
  held.hold_after = 32 << 10;  // the signature stream has bytes to hash when the dialog fails
  m_server.Route("/setup", held);
  m_user.no_window = true;
  const std::string temp = m_dir.Join("temp");
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  const char* saved = std::getenv("TMPDIR");
  // Copied, because setenv may make the pointer returned by getenv invalid.
  const std::string saved_tmpdir = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", temp.c_str(), 1);
  SetupSource source;
  const std::string url = m_server.Url("/setup");
  source.url = url.c_str();
  source.publisher = "Nobody";
  const SetupUpdateOutcome outcome = DownloadAndRunSetup(source, [] { return false; });
  // The old TMPDIR is restored before the checks, so a failing EXPECT does not leave it changed
  // for later tests.
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  m_server.Release();
  EXPECT_EQ(outcome.result, SetupUpdateResult::kNotRun);
  EXPECT_TRUE(testing::ListDir(temp).empty()) << "the update's folder is gone";
}

TEST_F(DownloadDialogTest, AFailedDownloadEndsWithCancel) {
  const std::string file = m_dir.Join("KorvimbaleSetup.exe");
  // This test's server routes no /missing, so the answer is not a final 2xx and the dialog ends
  // with IDCANCEL after destroying its window.
  EXPECT_EQ(ShowDialog(m_server.Url("/missing"), file), IDCANCEL);
  EXPECT_EQ(m_user.log.back(), "destroy");
}

TEST_F(DownloadDialogTest, NoWindowMeansNoDownload) {
  m_user.no_window = true;
  const std::string file = m_dir.Join("KorvimbaleSetup.exe");
  // Without a window DoModal returns -1 before anything is requested or created, since nothing was
  // begun beforehand with BeginDownload.
  EXPECT_EQ(ShowDialog(m_server.Url("/setup"), file), -1);
  EXPECT_TRUE(m_server.Requests().empty());
  EXPECT_FALSE(testing::FileExists(file));
}

}  // namespace
}  // namespace quorb
