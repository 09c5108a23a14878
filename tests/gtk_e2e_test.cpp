// The GTK backend in a real window: the launcher under Xvfb, looked at and poked with xdotool,
// photographed with ImageMagick's import. Screenshots are kept in the build folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/messages.h"
#include "tests/support/signing.h"
#include "tests/support/wait.h"

namespace quorb::testing {
namespace {

// The display of the virtual X server, once it is up.
std::string g_display;

// One virtual X server for the tests of this process, on a display it picks itself: Xvfb writes
// the number to a pipe (-displayfd) once it accepts connections.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Available()) return;
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t test = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
      // The server holds none of the test's output (ctest waits for every holder of it to go),
      // ends with the test however the test ends, and resets itself never: the test's display is a
      // desktop's, whose session keeps clients on it. (A display that resets is a test of its own.)
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != test) ::_exit(127);
      ::close(ready[0]);
      ::mkdir(QUORB_SCREENSHOT_DIR, 0755);
      const int log = ::open(QUORB_SCREENSHOT_DIR "/xvfb.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int quiet = ::open("/dev/null", O_RDONLY);
      ::dup2(quiet, 0);
      ::dup2(log >= 0 ? log : quiet, 1);
      ::dup2(log >= 0 ? log : quiet, 2);
      const std::string fd = std::to_string(ready[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
              "-noreset", nullptr);
      ::_exit(127);
    }
    ::close(ready[1]);
    // The number ends with a line feed; the pipe stays open until the server is stopped, since it
    // may write in pieces and fails when its reader has gone.
    m_readyFd = ready[0];
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{m_readyFd, POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char piece[16];
      const ssize_t n = ::read(m_readyFd, piece, sizeof(piece));
      if (n <= 0) break;
      number.append(piece, static_cast<std::size_t>(n));
    }
    if (number.find('\n') != std::string::npos) g_display = ":" + number.substr(0, number.find('\n'));
  }
  void TearDown() override {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_readyFd >= 0) ::close(m_readyFd);
  }
  static bool Available() { return ::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/xdotool", X_OK) == 0; }

 private:
  pid_t m_pid = -1;
  int m_readyFd = -1;
};

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

std::vector<std::string> XEnv() { return {"DISPLAY=" + g_display, "PATH=/usr/bin:/bin"}; }

// The id of the window named exactly `name`, waiting up to `seconds`; empty when none appears.
std::string FindWindow(const std::string& name, int seconds = 15) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const ProcessResult found =
        RunProcess({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}, XEnv());
    if (found.exit_code == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

// A key pressed on `window` as a user would: focus it, then type through the XTEST extension.
void Press(const std::string& window, const std::string& key) {
  EXPECT_EQ(RunProcess({"/usr/bin/xdotool", "windowfocus", "--sync", window}, XEnv()).exit_code, 0);
  EXPECT_EQ(RunProcess({"/usr/bin/xdotool", "key", key}, XEnv()).exit_code, 0);
}

void Screenshot(const std::string& name) {
  const std::string path = std::string(QUORB_SCREENSHOT_DIR) + "/" + name;
  const ProcessResult shot = RunProcess({"/usr/bin/import", "-window", "root", path}, XEnv());
  EXPECT_EQ(shot.exit_code, 0) << shot.err;
}

// A picture of one window's content, kept as `name`; returns its path.
std::string WindowShot(const std::string& window, const std::string& name) {
  const std::string path = std::string(QUORB_SCREENSHOT_DIR) + "/" + name;
  const ProcessResult shot = RunProcess({"/usr/bin/import", "-window", window, path}, XEnv());
  EXPECT_EQ(shot.exit_code, 0) << shot.err;
  return path;
}

// What ImageMagick's convert prints for `arguments` (an "info:" output), without the line end.
std::string Measure(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/convert");
  const ProcessResult run = RunProcess(arguments, XEnv());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::string out = run.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct Box {
  int width = 0, height = 0, x = 0, y = 0;
};

// Where two pictures of the same size differ: the bounding box of the pixels that changed.
// Empty (0x0) when they are the same.
Box Difference(const std::string& a, const std::string& b) {
  const std::string geometry = Measure({a, b, "-compose", "difference", "-composite", "-colorspace", "gray",
                                        "-threshold", "8%", "-format", "%@", "info:"});
  Box box;
  if (std::sscanf(geometry.c_str(), "%dx%d+%d+%d", &box.width, &box.height, &box.x, &box.y) != 4) return {};
  if (box.width <= 1 && box.height <= 1 && box.x == 0 && box.y == 0) return {};  // nothing differs
  return box;
}

// Pictures of `window` taken `gap` apart, kept as `name`-1.png and on, and where any of them
// differs from the first. One pair alone can miss a pulsing bar: it goes back and forth, and two
// moments either side of a turn find it in the same place.
struct Movement {
  Box moved;  // the union of the differences from the first picture
  std::string first, last;
};
Movement WatchWindow(const std::string& window, const std::string& name, std::chrono::milliseconds gap,
                     int pictures = 5) {
  Movement seen;
  seen.first = WindowShot(window, name + "-1.png");
  seen.last = seen.first;
  for (int i = 2; i <= pictures; ++i) {
    std::this_thread::sleep_for(gap);
    seen.last = WindowShot(window, name + "-" + std::to_string(i) + ".png");
    const Box d = Difference(seen.first, seen.last);
    if (d.width == 0) continue;
    if (seen.moved.width == 0) {
      seen.moved = d;
      continue;
    }
    const int right = std::max(seen.moved.x + seen.moved.width, d.x + d.width);
    const int bottom = std::max(seen.moved.y + seen.moved.height, d.y + d.height);
    seen.moved.x = std::min(seen.moved.x, d.x);
    seen.moved.y = std::min(seen.moved.y, d.y);
    seen.moved.width = right - seen.moved.x;
    seen.moved.height = bottom - seen.moved.y;
  }
  return seen;
}

int ImageHeight(const std::string& path) { return std::atoi(Measure({path, "-format", "%h", "info:"}).c_str()); }

// How a run that showed no window ended instead. It waits for the launcher to end: use it only in
// an ASSERT's message, which gtest builds only when the check failed.
std::string HowItEnded(std::future<ProcessResult>& run) {
  const ProcessResult result = run.get();
  return "; the launcher ended with " + std::to_string(result.exit_code) + ", stderr: " + result.err +
         ", stdout: " + result.out;
}

// A display of its own that drops its first `drops` connections, as an X server does while it
// resets itself after its last client left, and passes every later one through to the test's
// Xvfb. It listens on a Linux abstract socket, the name X clients try first, and leaves nothing on
// disk. (It passes bytes only: a client that sends descriptors, as DRI3 does, is not for it.)
class DroppingDisplay {
 public:
  explicit DroppingDisplay(int drops) : m_drops(drops) {
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int number = 600; number < 700 && m_name.empty(); ++number) {
      const sockaddr_un address = AbstractAddress(number);
      if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), AbstractLength(address)) == 0 &&
          ::listen(m_listenFd, 8) == 0) {
        m_name = ":" + std::to_string(number);
      }
    }
    if (m_name.empty() || ::pipe2(m_wake, O_CLOEXEC) != 0) {
      m_name.clear();
      return;
    }
    m_thread = std::thread([this] { Serve(); });
  }
  DroppingDisplay(const DroppingDisplay&) = delete;
  DroppingDisplay& operator=(const DroppingDisplay&) = delete;
  ~DroppingDisplay() {
    if (m_thread.joinable()) {
      (void)!::write(m_wake[1], "x", 1);
      m_thread.join();
    }
    for (const int fd : {m_listenFd, m_wake[0], m_wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // ":N", or empty when it could not listen.
  [[nodiscard]] const std::string& name() const { return m_name; }
  [[nodiscard]] int dropped() const { return m_dropped.load(); }
  [[nodiscard]] int passed() const { return m_passed.load(); }

 private:
  static sockaddr_un AbstractAddress(int number) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path + 1, path.data(), path.size());  // sun_path[0] = 0: abstract
    return address;
  }
  static socklen_t AbstractLength(const sockaddr_un& address) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(address.sun_path + 1));
  }

  // A connection to the test's Xvfb, by its abstract name and else by its socket file, in the
  // order X clients try them; -1 when neither answers.
  static int ConnectToXvfb() {
    const int number = std::atoi(g_display.c_str() + 1);
    const sockaddr_un abstract = AbstractAddress(number);
    sockaddr_un file{};
    file.sun_family = AF_UNIX;
    std::strcpy(file.sun_path, abstract.sun_path + 1);
    for (const auto& [address, length] :
         {std::pair{abstract, AbstractLength(abstract)}, std::pair{file, static_cast<socklen_t>(sizeof(file))}}) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
      if (fd >= 0) ::close(fd);
    }
    return -1;
  }

  void Serve() {
    std::vector<std::pair<int, int>> links;  // client, Xvfb
    int accepted = 0;
    for (;;) {
      std::vector<pollfd> watched = {{m_wake[0], POLLIN, 0}, {m_listenFd, POLLIN, 0}};
      for (const auto& [client, server] : links) {
        watched.push_back({client, POLLIN, 0});
        watched.push_back({server, POLLIN, 0});
      }
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[0].revents != 0) break;
      const std::size_t polled = links.size();  // a link accepted below has no entry in `watched` yet
      if (watched[1].revents != 0) {
        const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = client >= 0 && accepted++ >= m_drops ? ConnectToXvfb() : -1;
        if (server >= 0) {
          links.emplace_back(client, server);
          ++m_passed;
        } else if (client >= 0) {
          ++m_dropped;
          ::close(client);
        }
      }
      for (std::size_t i = 0; i < polled; ++i) {
        const bool from_client = watched[2 + 2 * i].revents != 0;
        const bool from_server = watched[3 + 2 * i].revents != 0;
        if ((from_client && !Pass(links[i].first, links[i].second)) ||
            (from_server && !Pass(links[i].second, links[i].first))) {
          ::close(links[i].first);
          ::close(links[i].second);
          links[i] = {-1, -1};
        }
      }
      std::erase(links, std::pair<int, int>{-1, -1});
    }
    for (const auto& [client, server] : links) {
      ::close(client);
      ::close(server);
    }
  }

  // Moves what `from` has to `to`; false when either end has gone (without SIGPIPE).
  static bool Pass(int from, int to) {
    char buffer[64 * 1024];
    const ssize_t got = ::read(from, buffer, sizeof(buffer));
    return got > 0 && SendAll(to, std::string_view(buffer, static_cast<std::size_t>(got)));
  }

  const int m_drops;
  int m_listenFd = -1;
  int m_wake[2] = {-1, -1};
  std::string m_name;
  std::atomic<int> m_dropped{0};
  std::atomic<int> m_passed{0};
  std::thread m_thread;
};

class GtkLauncherTest : public LauncherTest {
 protected:
  void SetUp() override {
    if (!XvfbEnvironment::Available())
      GTEST_SKIP() << "Xvfb and xdotool are not installed (scripts/bootstrap installs them)";
    ASSERT_FALSE(g_display.empty()) << "Xvfb did not start";
    LauncherTest::SetUp();
    ::mkdir(QUORB_SCREENSHOT_DIR, 0755);
  }

  std::future<ProcessResult> StartLauncher(std::vector<std::string> extra_env = {}) {
    return std::async(std::launch::async, [this, extra_env] {
      std::vector<std::string> env = {"DISPLAY=" + g_display, "NO_AT_BRIDGE=1", "GTK_A11Y=none"};
      env.insert(env.end(), extra_env.begin(), extra_env.end());
      return RunLauncher(env);
    });
  }
};

TEST_F(GtkLauncherTest, TheDownloadDialogIsAWindowThatEscapeDoesNotClose) {
  HttpResponse slow;
  slow.body = SignedSetup("good");
  slow.mode = HttpResponse::Mode::kSlowBody;
  slow.slow_ms = 8000;  // long enough to look at the window and press a key
  m_server->Route(kSetupPath, slow);
  ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");

  auto run = StartLauncher();
  const std::string window = FindWindow("Korvimbale Player");
  ASSERT_FALSE(window.empty()) << "no dialog window appeared" << HowItEnded(run);
  const ProcessResult name = RunProcess({"/usr/bin/xdotool", "getwindowname", window}, XEnv());
  EXPECT_EQ(name.out, "Korvimbale Player\n");
  Screenshot("download-dialog.png");

  Press(window, "Escape");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(FindWindow("Korvimbale Player", 1), window) << "Escape closed the dialog";

  const ProcessResult result = run.get();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.find("QuorbLauncher:"), std::string::npos) << result.err;  // nothing went to the console
  EXPECT_EQ(Records("setup", 1).size(), 1u) << "the download ran to its end and the setup ran";
  EXPECT_EQ(Records("start", 1).size(), 1u);
}

TEST_F(GtkLauncherTest, ADisplayThatDropsConnectionsWhileItResetsIsTriedFiveTimes) {
  struct Case {
    const char* what;
    int drops;
    bool window;
  };
  for (const Case c :
       {Case{"the second attempt shows the dialog", 1, true}, Case{"the fifth and last attempt shows it", 4, true},
        Case{"every attempt dropped: the console stands in", 99, false}}) {
    DroppingDisplay display(c.drops);
    ASSERT_FALSE(display.name().empty()) << "no display to listen as";
    m_server.emplace(QUORB_TEST_PORT);  // a server released for the case before releases every hold
    HttpResponse held;
    held.body = SignedSetup("good");
    held.mode = HttpResponse::Mode::kHoldAfter;
    held.hold_after = 4096;  // the dialog stays until the test has looked for it
    m_server->Route(kSetupPath, held);
    ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
    ::unlink((m_prefix + "/system.reg").c_str());

    auto run = StartLauncher({"DISPLAY=" + display.name()});
    const std::string window = FindWindow("Korvimbale Player", c.window ? 15 : 3);
    m_server->Release();
    if (c.window) {
      ASSERT_FALSE(window.empty()) << c.what << ": no dialog window appeared" << HowItEnded(run);
    } else {
      EXPECT_TRUE(window.empty()) << c.what;
    }
    const ProcessResult result = run.get();
    EXPECT_EQ(result.exit_code, 1) << c.what;
    EXPECT_EQ(display.dropped(), c.window ? c.drops : 5) << c.what;
    EXPECT_EQ(result.err.find(DialogLine("Korvimbale Player")) != std::string::npos, !c.window)
        << c.what << ": " << result.err;
  }
}

TEST_F(GtkLauncherTest, TextsShowAsWrittenInTheUsersLanguageEvenWhenTheMachineLacksItsLocale) {
  // The machine has no ko_KR.UTF-8; the texts are still UTF-8, from the locale's name.
  const std::string title = "코르빔발레 플레이어";
  HttpResponse slow;
  slow.body = SignedSetup("good");
  slow.mode = HttpResponse::Mode::kSlowBody;
  slow.slow_ms = 3000;
  m_server->Route(kSetupPath, slow);
  ServeParams("[PARAM]\nTITLE=" + title + "\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
  auto run = StartLauncher({"LANG=ko_KR.UTF-8"});
  const std::string window = FindWindow(title);
  ASSERT_FALSE(window.empty()) << "no dialog window captioned in Korean appeared" << HowItEnded(run);
  Screenshot("download-dialog-ko.png");
  EXPECT_EQ(run.get().exit_code, 1);
}

TEST_F(GtkLauncherTest, TheDialogKeepsAnsweringWhileItDownloadsAndShowsHowFarItIs) {
  struct Case {
    const char* what;
    bool length_known;
  };
  for (const Case c : {Case{"length known", true}, Case{"length unknown: the bar pulses", false}}) {
    HttpResponse slow;
    slow.body = SignedSetup("good");
    slow.mode = HttpResponse::Mode::kSlowBody;
    slow.slow_ms = 20000;  // long enough for all the pictures below on a slow machine
    slow.chunked = !c.length_known;
    m_server->Route(kSetupPath, slow);
    ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
    ::unlink((m_prefix + "/system.reg").c_str());
    ClearRecords();

    auto run = StartLauncher();
    const std::string window = FindWindow("Korvimbale Player");
    ASSERT_FALSE(window.empty()) << c.what << ": no dialog window appeared" << HowItEnded(run);
    const std::string tag = c.length_known ? "known" : "unknown";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const Movement seen = WatchWindow(window, "progress-" + tag, std::chrono::milliseconds(700));
    const std::string& second = seen.last;
    // Only the second line (how far, how fast) and the bar under the text moved.
    const Box& moved = seen.moved;
    const int height = ImageHeight(seen.first);
    EXPECT_GT(moved.width, 0) << c.what << ": the progress bar did not move";
    EXPECT_GE(moved.y, height * 4 / 10) << c.what << ": the message changed too";

    // Covered and uncovered, as another window or a workspace switch does: it draws itself again.
    EXPECT_EQ(RunProcess({"/usr/bin/xdotool", "windowunmap", "--sync", window}, XEnv()).exit_code, 0);
    EXPECT_EQ(RunProcess({"/usr/bin/xdotool", "windowmap", "--sync", window}, XEnv()).exit_code, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string again = WindowShot(window, "progress-" + tag + "-remapped.png");
    const Box changed = Difference(second, again);
    EXPECT_TRUE(changed.width == 0 || changed.y >= height * 4 / 10)
        << c.what << ": after it was mapped again the window is not the dialog";
    const double brightness =
        std::atof(Measure({again, "-colorspace", "gray", "-format", "%[fx:mean]", "info:"}).c_str());
    EXPECT_GT(brightness, 0.5) << c.what << ": the window is dark after it was mapped again";

    const ProcessResult result = run.get();
    EXPECT_EQ(result.exit_code, 1) << c.what;
    EXPECT_EQ(Records("start", 1).size(), 1u) << c.what;
  }
}

TEST_F(GtkLauncherTest, AWindowThatGoesAwayMidDownloadEndsTheRunAsACutDownloadThatTheNextRunResumes) {
  std::string content = ReadFile(QUORB_RECORDING_CLIENT);
  content += std::string(4 * 1024 * 1024, 'x');  // after the program: megabytes for the cut to keep
  const std::string setup = AppendSignature(content, OpensslSign(content, QUORB_TEST_PKI, "good"));
  struct Case {
    const char* what;
    const char* command;  // of xdotool's
    bool display_stays;   // the failure is then told in a message box there
  };
  // Killed: the connection to the display closed under the launcher, as logging out or xkill does.
  // Destroyed: the window taken away by someone else, the display still there.
  for (const Case c :
       {Case{"the window killed", "windowkill", false}, Case{"the window destroyed", "windowclose", true}}) {
    HttpResponse held;
    held.body = setup;
    held.mode = HttpResponse::Mode::kHoldAfter;
    held.hold_after = setup.size() / 2;
    held.headers = {{"ETag", "\"one\""}};
    held.ranges = true;
    m_server->Route(kSetupPath, held);
    ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
    ::unlink((m_prefix + "/system.reg").c_str());
    ClearRecords();

    // An earlier row's answer may still hold (until the server stops): this run's is one more.
    const int holding_before = m_server->Holding();
    auto run = StartLauncher();
    const std::string window = FindWindow("Korvimbale Player");
    ASSERT_FALSE(window.empty()) << c.what << ": no dialog window appeared" << HowItEnded(run);
    WaitFor([&] { return m_server->Holding() > holding_before; }, std::chrono::seconds(10));
    ASSERT_GT(m_server->Holding(), holding_before) << c.what;
    // The server counts a hold once the bytes before it are in the socket's buffers, which can be
    // megabytes on loopback: the window goes only once the launcher has written nearly all of them
    // (what its stream still buffers reaches the file as the run ends).
    const auto written = [&] {
      const std::vector<std::string> files = FindBelow(m_dir.path(), {"KorvimbaleSetup.exe"});
      return files.empty() ? std::size_t{0} : ReadFile(files.front()).size();
    };
    WaitFor([&] { return written() + 256 * 1024 >= held.hold_after; }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto gone_at = std::chrono::steady_clock::now();
    EXPECT_EQ(RunProcess({"/usr/bin/xdotool", c.command, window}, XEnv()).exit_code, 0) << c.what;
    if (c.display_stays) {
      const std::string box = FindWindow("QuorbLauncher");
      ASSERT_FALSE(box.empty()) << c.what << ": no message box appeared" << HowItEnded(run);
      EXPECT_LT(std::chrono::steady_clock::now() - gone_at, std::chrono::seconds(5)) << c.what;
      Press(box, "Return");
    }
    ASSERT_EQ(run.wait_for(std::chrono::seconds(15)), std::future_status::ready) << c.what << ": the run went on";
    if (!c.display_stays) {
      EXPECT_LT(std::chrono::steady_clock::now() - gone_at, std::chrono::seconds(5)) << c.what;
    }
    const ProcessResult result = run.get();
    EXPECT_EQ(result.exit_code, 1) << c.what;
    // The update failed, and without the display the player is told where a console shows it;
    // nothing of GTK's own either way.
    if (!c.display_stays) {
      EXPECT_NE(result.err.find(kUpdateFailedLine), std::string::npos) << c.what << ": " << result.err;
    }
    EXPECT_EQ(result.err.find("CRITICAL"), std::string::npos) << c.what << ": " << result.err;
    EXPECT_EQ(result.err.find("Gdk-"), std::string::npos) << c.what << ": " << result.err;
    EXPECT_EQ(FindBelow(m_dir.path(), {"KorvimbaleUpdate"}), std::vector<std::string>{}) << c.what;
    const std::string kept = m_home + "/.cache/quorb/KorvimbaleSetup.partial";
    EXPECT_EQ(ReadFile(kept).size(), held.hold_after) << c.what << ": the bytes that came are kept";

    // The next run, without a display, asks only for the rest and updates.
    HttpResponse whole;
    whole.body = setup;
    whole.headers = {{"ETag", "\"one\""}};
    whole.ranges = true;
    m_server->Route(kSetupPath, whole);
    const ProcessResult next = RunLauncher();
    EXPECT_EQ(next.err, DialogLine("Korvimbale Player")) << c.what;
    EXPECT_EQ(m_server->RangeRequests().back().range, "bytes=" + std::to_string(held.hold_after) + "-") << c.what;
    EXPECT_EQ(Records("start", 1).size(), 1u) << c.what;
    EXPECT_FALSE(FileExists(kept)) << c.what;
  }
}

TEST_F(GtkLauncherTest, ALauncherWaitingForAnothersUpdateShowsItsDialogWithThePulsingBar) {
  // The first launcher, without a display, holds the update in the middle of its download; the
  // second, on the display, waits for it.
  ServeSetupHeldHalfway();
  ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
  auto first = std::async(std::launch::async, [this] { return RunLauncher(); });
  WaitUntilHolding(1);
  ASSERT_EQ(m_server->Holding(), 1);

  auto second = StartLauncher();
  const std::string window = FindWindow("Korvimbale Player");
  ASSERT_FALSE(window.empty()) << "the waiting launcher showed no window";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const Movement seen = WatchWindow(window, "waiting", std::chrono::milliseconds(450));
  // Only the bar under the text moves.
  EXPECT_GT(seen.moved.width, 0) << "the bar did not pulse";
  EXPECT_GE(seen.moved.y, ImageHeight(seen.first) * 6 / 10) << "more than the progress bar changed";

  // The first update ends; the second finds the client current and starts it.
  m_server->Release();
  const ProcessResult first_run = first.get();
  const ProcessResult second_run = second.get();
  EXPECT_EQ(first_run.exit_code, 1);
  EXPECT_EQ(second_run.exit_code, 1);
  EXPECT_EQ(second_run.err.find("QuorbLauncher:"), std::string::npos) << second_run.err;
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  EXPECT_EQ(Records("start", 2).size(), 2u);
}

TEST_F(GtkLauncherTest, UnderAWindowManagerTheWindowsOfferNeitherMaximiseNorClose) {
  // A window manager that honours what a window asks for (Motif hints), as desktops' own do.
  if (::access("/usr/bin/metacity", X_OK) != 0)
    GTEST_SKIP() << "metacity is not installed (scripts/bootstrap installs it)";
  if (::access("/usr/bin/xprop", X_OK) != 0) GTEST_SKIP() << "xprop is not installed (scripts/bootstrap installs it)";
  const pid_t manager = ::fork();
  if (manager == 0) {
    ::setenv("DISPLAY", g_display.c_str(), 1);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::execl("/usr/bin/metacity", "metacity", "--sm-disable", nullptr);
    ::_exit(127);
  }
  // Managing once it names itself on the root window; a window's actions, once it has set them.
  WaitFor(
      [] {
        return RunProcess({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, XEnv()).out.find("window id") !=
               std::string::npos;
      },
      std::chrono::seconds(15), std::chrono::milliseconds(100));
  auto allowed_actions = [](const std::string& window) {
    std::string actions;
    WaitFor(
        [&] {
          actions = RunProcess({"/usr/bin/xprop", "-id", window, "_NET_WM_ALLOWED_ACTIONS"}, XEnv()).out;
          return actions.find("_NET_WM_ACTION_") != std::string::npos;
        },
        std::chrono::seconds(3), std::chrono::milliseconds(100));
    return actions;
  };

  HttpResponse slow;
  slow.body = SignedSetup("good");
  slow.mode = HttpResponse::Mode::kSlowBody;
  slow.slow_ms = 6000;
  m_server->Route(kSetupPath, slow);
  ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
  auto run = StartLauncher();
  const std::string window = FindWindow("Korvimbale Player");
  ASSERT_FALSE(window.empty()) << "no dialog window appeared" << HowItEnded(run);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const std::string dialog_actions = allowed_actions(window);
  Screenshot("download-dialog-window-manager.png");
  EXPECT_NE(dialog_actions.find("_NET_WM_ACTION_MOVE"), std::string::npos) << dialog_actions;
  EXPECT_EQ(dialog_actions.find("MAXIMIZE"), std::string::npos) << dialog_actions;
  EXPECT_EQ(dialog_actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << dialog_actions;
  EXPECT_EQ(dialog_actions.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << dialog_actions;
  EXPECT_EQ(run.get().exit_code, 1);

  ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=9\nQUORBSETUP=" + m_server->Url("/setup/gone.exe") +
              "\n");  // no setup there: the update fails
  auto failing = StartLauncher();
  const std::string box = FindWindow("QuorbLauncher");
  ASSERT_FALSE(box.empty()) << "no message box appeared" << HowItEnded(failing);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const std::string box_actions = allowed_actions(box);
  Screenshot("message-box-window-manager.png");
  EXPECT_EQ(box_actions.find("MAXIMIZE"), std::string::npos) << box_actions;
  EXPECT_EQ(box_actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << box_actions;
  Press(box, "Return");
  EXPECT_EQ(failing.get().exit_code, 1);
  ::kill(manager, SIGTERM);
  ::waitpid(manager, nullptr, 0);
}

TEST_F(GtkLauncherTest, AMessageBoxCarriesTheWarningIcon) {
  ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=9\nQUORBSETUP=" + m_server->Url("/setup/gone.exe") +
              "\n");  // no setup there: the update fails
  auto run = StartLauncher();
  const std::string box = FindWindow("QuorbLauncher");
  ASSERT_FALSE(box.empty()) << "no message box appeared" << HowItEnded(run);
  // The icon is the one colourful thing at the box's left; its text is black on grey. It is
  // drawn once its theme's image has loaded, which a busy machine may take a while to do.
  double saturation = 0;
  for (int i = 0; i < 10 && saturation <= 0.4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string shot = WindowShot(box, "message-box-icon.png");
    saturation = std::atof(Measure({shot, "-crop", "35%x100%+0+0", "+repage", "-colorspace", "HSL", "-channel", "G",
                                    "-separate", "-format", "%[fx:maxima]", "info:"})
                               .c_str());
  }
  EXPECT_GT(saturation, 0.4) << "no warning icon in the box";
  Press(box, "Return");
  EXPECT_EQ(run.get().exit_code, 1);
}

TEST_F(GtkLauncherTest, AMessageBoxWhoseDisplayGoesEndsTheRunAndItsTextReachesTheConsole) {
  ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=9\nQUORBSETUP=" + m_server->Url("/setup/gone.exe") +
              "\n");  // no setup there: the update fails
  auto run = StartLauncher();
  const std::string box = FindWindow("QuorbLauncher");
  ASSERT_FALSE(box.empty()) << "no message box appeared" << HowItEnded(run);
  const auto gone_at = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProcess({"/usr/bin/xdotool", "windowkill", box}, XEnv()).exit_code, 0);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(15)), std::future_status::ready) << "the box outlived its display";
  EXPECT_LT(std::chrono::steady_clock::now() - gone_at, std::chrono::seconds(5));
  const ProcessResult result = run.get();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find(kUpdateFailedLine), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("CRITICAL"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Gdk-"), std::string::npos) << result.err;
}

TEST_F(GtkLauncherTest, TheDialogAndTheBoxesShowKoreanAndChineseGlyphs) {
  struct Case {
    const char* lang;
    const char* tag;
  };
  for (const Case c : {Case{"ko_KR.UTF-8", "ko"}, Case{"zh_CN.UTF-8", "zh"}}) {
    m_server.emplace(QUORB_TEST_PORT);  // a server released for the case before releases every hold
    HttpResponse held;
    held.body = std::string(64 * 1024, 'x');  // refused after the download: the failure box follows
    held.mode = HttpResponse::Mode::kHoldAfter;
    held.hold_after = 32 * 1024;  // the dialog stays until its picture is taken
    m_server->Route(kSetupPath, held);
    ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
    auto run = StartLauncher({std::string("LANG=") + c.lang});
    const std::string window = FindWindow("Korvimbale Player");
    if (window.empty()) m_server->Release();
    ASSERT_FALSE(window.empty()) << c.lang << ": no dialog window appeared" << HowItEnded(run);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    WindowShot(window, std::string("download-dialog-") + c.tag + ".png");
    m_server->Release();
    const std::string box = FindWindow("QuorbLauncher");
    ASSERT_FALSE(box.empty()) << c.lang << ": no message box appeared" << HowItEnded(run);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    WindowShot(box, std::string("message-box-") + c.tag + ".png");
    Press(box, "Return");
    EXPECT_EQ(run.get().exit_code, 1) << c.lang;
  }
}

TEST_F(GtkLauncherTest, AMessageBoxIsAWindowCaptionedWithTheApplicationName) {
  ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=9\nQUORBSETUP=" + m_server->Url("/setup/gone.exe") +
              "\n");  // no setup there: the update fails
  auto run = StartLauncher();
  const std::string box = FindWindow("QuorbLauncher");
  ASSERT_FALSE(box.empty()) << "no message box appeared" << HowItEnded(run);
  Screenshot("message-box.png");
  Press(box, "Return");
  const ProcessResult result = run.get();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.find("QuorbLauncher:"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace quorb::testing
