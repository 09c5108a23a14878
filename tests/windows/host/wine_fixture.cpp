/*
 * Runs Windows programs under wine as integration tests, each test on its own copied wine prefix
 * with a local server that the tests give responses to. Config reads the settings once, and each
 * test sees the same values. SetUp builds the paths and calls NewMachine, which copies the
 * template prefix, starts a persistent wineserver, runs wineboot and only then creates the server.
 * RunLauncher starts a scripted user that logs every window it sees, then the launcher, and polls
 * that log until the launcher ends. TearDown calls StopMachine, which ends everything still
 * running in the prefix.
 */
#include "tests/windows/host/wine_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/wait.h"

namespace quorb::testing {
namespace {

// An unset variable and an empty one both give the fallback.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Consecutive separators give empty parts and a trailing separator adds none, so "a\t\tb\t" gives
// {"a", "", "b"} and empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Only \t, \n and \r are decoded, so "a\tb" becomes a, a tab and b; any other backslash, including
// one at the end, is copied as is.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == 't' || next == 'n' || next == 'r') {
        out += next == 't' ? '\t' : next == 'n' ? '\n' : '\r';
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// number comes from the line's first field, and window holds its kind, caption and Static texts.
struct LogLine {
  int number = 0;
  SeenWindow window;
};

// The scripted user's log: "ready", then one numbered line per window seen.
std::vector<LogLine> ReadLog(const std::string& path) {
  std::vector<LogLine> lines;
  for (const std::string& line : Split(ReadFile(path), '\n')) {
    const std::vector<std::string> fields = Split(line, '\t');
    // Lines with fewer than three fields, such as "ready" and a partly written last line, are
    // skipped.
    if (fields.size() < 3) continue;
    LogLine parsed;
    // A field that is not a number gives 0.
    parsed.number = std::atoi(fields[0].c_str());
    parsed.window.kind = fields[1];
    parsed.window.caption = Unescaped(fields[2]);
    for (std::size_t i = 3; i < fields.size(); ++i) {
      const auto equals = fields[i].find('=');
      // Only fields whose name is exactly "Static" count, joined by newlines:
      // "3\tbox\tT\tStatic=Hi\tButton=OK\tStatic=Bye" gives the text "Hi\nBye".
      if (equals == std::string::npos || fields[i].compare(0, equals, "Static") != 0) continue;
      if (!parsed.window.text.empty()) parsed.window.text += "\n";
      parsed.window.text += Unescaped(fields[i].substr(equals + 1));
    }
    lines.push_back(parsed);
  }
  return lines;
}

}  // namespace

// The lambda runs on the first call only, and later calls return the same object. The file holds
// NAME=value lines; names it does not know and lines without '=' are ignored.
const WineConfig& Config() {
  static const WineConfig config = [] {
    WineConfig c;
    std::ifstream in(QUORB_WINE_TESTS_ENV);
    std::string line;
    while (std::getline(in, line)) {
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string name = line.substr(0, equals);
      const std::string value = line.substr(equals + 1);
      // A value that is not a number gives port 0, which SetUp reports as a missing settings file.
      if (name == "QUORB_WINE_TEST_PORT") c.port = std::atoi(value.c_str());
      if (name == "QUORB_WINE_LAUNCHER") c.launcher = value;
      if (name == "QUORB_WINE_CLIENT") c.client = value;
      if (name == "QUORB_WINE_OLD_CLIENT") c.old_client = value;
      if (name == "QUORB_WINE_UNSTARTABLE_CLIENT") c.unstartable_client = value;
      if (name == "QUORB_WINE_SCRIPTED_USER") c.scripted_user = value;
      if (name == "QUORB_WINE_FILE_HOLDER") c.file_holder = value;
      if (name == "QUORB_WINE_SETUPS") c.setups = value;
      if (name == "QUORB_WINE_PUBLISHER") c.publisher = value;
      if (name == "QUORB_WINE_PACKAGE") c.package = value;
      if (name == "QUORB_WINE_PKI") c.pki = value;
      if (name == "QUORB_WINE_BUILD") c.build = value;
      if (name == "QUORB_WINE_VERSION") c.version = value;
      if (name == "QUORB_WINE_LAUNCHER_WITHOUT_TIMESTAMPS") c.launcher_without_timestamps = value;
      if (name == "QUORB_WINE_LAUNCHER_SIGNED_PARAMS") c.launcher_signed_params = value;
    }
    // These four come from the test process's environment, not from the file.
    c.template_prefix = EnvOr("QUORB_WINE_TEMPLATE", "");
    c.wine64 = EnvOr("QUORB_WINE64", "/usr/lib/wine/wine64");
    c.wineserver = EnvOr("QUORB_WINESERVER", "/usr/lib/wine/wineserver");
    c.screenshots = EnvOr("QUORB_WINE_SCREENSHOTS", "");
    return c;
  }();
  return config;
}

std::ostream& operator<<(std::ostream& out, const SeenWindow& window) {
  return out << window.kind << " \"" << window.caption << "\": \"" << window.text << "\"";
}

// The file is truncated and gets both stdout and stderr. If it cannot be opened, the failure is
// recorded and no process starts, so m_pid keeps its initial value.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     const std::string& output) {
  // Its output and errors, both in `output`.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": cannot write " << output;
    return;
  }
  m_pid = StartProcess(argv, env, fd, fd);
  ::close(fd);
}

// A process still running here gets no grace time: Wait(0) kills it with SIGKILL and reaps it.
BackgroundProcess::~BackgroundProcess() {
  if (running()) Wait(0);
}

bool BackgroundProcess::running() {
  // Once m_status holds a value the child has been reaped, so waitpid is not called for it again.
  if (m_pid < 0 || m_status) return false;
  int status = 0;
  const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
  if (got == 0) return true;
  // A normal exit gives its code (exit(3) gives 3); a signal or a waitpid error gives -1.
  m_status = got == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

// Returns the exit code if the process ends within the given seconds. Otherwise it kills and reaps
// the process and returns nullopt, which is also returned when nothing was started.
std::optional<int> BackgroundProcess::Wait(int seconds) {
  if (m_pid < 0) return std::nullopt;
  if (WaitFor([&] { return !running(); }, std::chrono::seconds(seconds))) return m_status;
  ::kill(m_pid, SIGKILL);
  int status = 0;
  ::waitpid(m_pid, &status, 0);
  m_status = -1;
  return std::nullopt;
}

void WineLauncherTest::SetUp() {
  const WineConfig& c = Config();
  // A port of 0 means the settings file could not be read or named no port.
  ASSERT_NE(c.port, 0) << "no " << QUORB_WINE_TESTS_ENV;
  ASSERT_FALSE(c.template_prefix.empty()) << "QUORB_WINE_TEMPLATE names no prepared wine prefix";
  ASSERT_FALSE(EnvOr("DISPLAY", "").empty()) << "the tests need a display (Xvfb)";
  m_prefix = m_dir.Join("prefix");
  m_tmp = m_dir.Join("tmp");
  m_home = m_dir.Join("home");
  m_records = m_dir.Join("records");
  NewMachine();
}

void WineLauncherTest::NewMachine() {
  const WineConfig& c = Config();
  // An existing prefix means an earlier machine is still up. It is stopped before its prefix, tmp
  // and records are removed, while home is kept; removal errors are ignored.
  if (FileExists(m_prefix)) {
    StopMachine();
    std::error_code ec;
    for (const std::string& d : {m_prefix, m_tmp, m_records}) std::filesystem::remove_all(d, ec);
  }
  for (const std::string& d : {m_tmp, m_home, m_records}) MakeDirs(d);
  // A fresh machine for every test, copied from the one prepared once.
  const ProcessResult copy = RunProcess({"/bin/cp", "-a", c.template_prefix, m_prefix}, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(copy.exit_code, 0) << copy.err;
  // The Temp folder of the last user other than Public that ListDir returns becomes the temporary
  // folder, in both Unix and Windows form.
  for (const std::string& user : ListDir(m_prefix + "/drive_c/users")) {
    if (user != "Public") {
      m_temp = m_prefix + "/drive_c/users/" + user + "/Temp";
      m_tempWindows = "C:\\users\\" + user + "\\Temp";
    }
  }
  ASSERT_FALSE(m_temp.empty());
  // The machine starts once: a server that stays until StopMachine, and the system's own
  // processes, whose output goes to a file. (Started by a command whose output a test reads,
  // they would hold that pipe open, and every such command would wait for them.)
  const std::string boot_log = m_dir.Join("boot.out");
  BackgroundProcess server({c.wineserver, "-p"}, Env(), boot_log);
  // A value comes back only from a process that ended, so this checks that the command returned
  // within 60 s; the server itself stays up.
  ASSERT_TRUE(server.Wait(60).has_value()) << "wineserver did not start";
  BackgroundProcess boot({c.wine64, "wineboot"}, Env(), boot_log);
  // wineboot must exit with 0 within 180 s; if not, the boot log it shares with the server is
  // shown.
  ASSERT_EQ(boot.Wait(180), std::optional<int>(0)) << ReadFile(boot_log);
  m_server.emplace(static_cast<std::uint16_t>(c.port));
}

void WineLauncherTest::TearDown() { StopMachine(); }

void WineLauncherTest::StopMachine() {
  // The server goes first, then -k kills every process of this prefix and -w waits for the
  // wineserver to end. The results are ignored so that teardown goes on after a failure.
  m_server.reset();
  // Whatever still runs in this machine ends with it.
  (void)RunProcess({Config().wineserver, "-k"}, Env(), 60);
  (void)RunProcess({Config().wineserver, "-w"}, Env(), 60);
}

// Each extra entry replaces the base entry with the same name, "=" included, so "LANG=X" replaces
// "LANG=C.UTF-8" but leaves any name that merely begins with LANG.
std::vector<std::string> WineLauncherTest::Env(const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {
      "WINEPREFIX=" + m_prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
      "TMPDIR=" + m_tmp,        "HOME=" + m_home, "DISPLAY=" + EnvOr("DISPLAY", ""),
      "PATH=/usr/bin:/bin",     "LANG=C.UTF-8",   "QUORB_TEST_RECORD_DIR=" + WindowsPath(m_records)};
  // LOCPATH is passed on only when the test process has it.
  if (const char* locpath = std::getenv("LOCPATH")) env.push_back(std::string("LOCPATH=") + locpath);
  for (const std::string& e : extra) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
    env.push_back(e);
  }
  return env;
}

// Expects an absolute Unix path: "/tmp/a" gives "Z:\\tmp\\a".
std::string WineLauncherTest::WindowsPath(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& ch : out) {
    if (ch == '/') ch = '\\';
  }
  return out;
}

void WineLauncherTest::ServeParams(const std::string& content) {
  HttpResponse r;
  r.body = content;
  m_server->Route(kParamPath, r);
}

// The setup file is read from the configured setups folder, and an empty or missing file fails the
// test. hold_after is half the body, so a 10000-byte file gives 5000.
void WineLauncherTest::ServeSetup(const std::string& setup_file, HttpResponse::Mode mode) {
  HttpResponse r;
  r.body = ReadFile(Config().setups + "/" + setup_file);
  ASSERT_FALSE(r.body.empty()) << setup_file;
  r.mode = mode;
  r.slow_ms = 2000;  // wine may take a second to show the dialog on a busy machine
  r.hold_after = r.body.size() / 2;
  m_server->Route(kSetupPath, r);
}

// Copies the program into the prefix's drive C with mode 0755, then stores its Windows path in the
// registry view given by view. "P/app.exe" is stored as "C:\\P\\app.exe".
void WineLauncherTest::InstallClient(const std::string& program, const std::string& relative, const std::string& view) {
  const std::string target = DriveC(relative);
  MakeDirs(target.substr(0, target.rfind('/')));
  WriteFile(target, ReadFile(program), 0755);
  std::string windows = "C:\\" + relative;
  for (char& ch : windows) {
    if (ch == '/') ch = '\\';
  }
  const ProcessResult reg = RunProcess({Config().wine64, "reg", "add", "HKLM\\Software\\Ardenvolke\\Korvimbale", "/v",
                                        "EXEPATH", "/t", "REG_SZ", "/d", windows, "/f", "/reg:" + view},
                                       Env(), 120);
  ASSERT_EQ(reg.exit_code, 0) << reg.out << reg.err;
}

// Stores a per-user environment variable in the prefix; /f overwrites an existing value without
// asking.
void WineLauncherTest::SetUserEnvironment(const std::string& name, const std::string& value) {
  const ProcessResult reg = RunProcess(
      {Config().wine64, "reg", "add", "HKCU\\Environment", "/v", name, "/t", "REG_SZ", "/d", value, "/f"}, Env(), 120);
  ASSERT_EQ(reg.exit_code, 0) << reg.out << reg.err;
}

// Each call nests one level deeper. The Unix and Windows paths move together, so UpdateLeftovers
// and TempFiles look in the new folder, and TEMP and TMP both point there.
void WineLauncherTest::UseTemporaryFolder(const std::string& name) {
  MakeDirs(m_temp + "/" + name);
  m_temp += "/" + name;
  m_tempWindows += "\\" + name;
  SetUserEnvironment("TEMP", m_tempWindows);
  SetUserEnvironment("TMP", m_tempWindows);
}

void WineLauncherTest::SetInternetSettingsProxy(const std::string& proxy, const std::string& bypass) {
  // DefaultConnectionSettings: a version (0x46), a counter, the flags (1 direct, 2 through the
  // proxy list), then the proxy list, the bypass list and the script's address, each its length
  // and its bytes, then the rest of the record, zeros.
  auto dword = [](std::uint32_t value) {
    // Writes the bytes lowest first, so 0x46 gives "46000000"; nine chars hold eight hex digits
    // and the terminator.
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff,
                  value >> 24);
    return std::string(hex);
  };
  auto text = [&](const std::string& value) {
    // A 3-byte value gives "03000000" followed by six hex digits, and an empty one gives just
    // "00000000".
    std::string hex = dword(static_cast<std::uint32_t>(value.size()));
    for (const unsigned char c : value) {
      char byte[3];
      std::snprintf(byte, sizeof(byte), "%02x", c);
      hex += byte;
    }
    return hex;
  };
  // The flags value 3 combines direct (1) and the proxy list (2); the 64 '0' characters are 32
  // zero bytes.
  const std::string record =
      dword(0x46) + dword(1) + dword(3) + text(proxy) + text(bypass) + text("") + std::string(64, '0');
  const ProcessResult reg =
      RunProcess({Config().wine64, "reg", "add",
                  "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", "/v",
                  "DefaultConnectionSettings", "/t", "REG_BINARY", "/d", record, "/f"},
                 Env(), 120);
  ASSERT_EQ(reg.exit_code, 0) << reg.out << reg.err;
}

// Grabs the root window as headerless 8-bit RGB, three bytes per pixel, and returns those bytes. A
// failed capture only adds a non-fatal failure.
std::string WineLauncherTest::CaptureDisplay(const std::string& name) {
  const std::string raw = m_dir.Join(name + ".rgb");
  const ProcessResult shot =
      RunProcess({"/usr/bin/import", "-display", EnvOr("DISPLAY", ""), "-window", "root", "-depth", "8", "rgb:" + raw},
                 {"PATH=/usr/bin:/bin", "HOME=" + m_home});
  EXPECT_EQ(shot.exit_code, 0) << shot.err;
  Screenshot(name);
  return ReadFile(raw);
}

std::string WineLauncherTest::RegisteredExePath(const std::string& view) {
  std::string answers;
  // The system's own tool reads the value; an answer that is neither the value nor "not found"
  // is asked once more, and reported when it stays so.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ProcessResult reg = RunProcess(
        {Config().wine64, "reg", "query", "HKLM\\Software\\Ardenvolke\\Korvimbale", "/v", "EXEPATH", "/reg:" + view},
        Env(), 120);
    // A value that does not exist gives an empty string without a retry.
    if (reg.exit_code != 0 && (reg.err + reg.out).find("Unable to find") != std::string::npos) return {};
    for (std::string line : Split(reg.out, '\n')) {
      // reg prints lines ending in CRLF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto type = line.find("REG_SZ");
      if (line.find("EXEPATH") == std::string::npos || type == std::string::npos) continue;
      // The value starts at the first non-space after "REG_SZ" (six characters): "    EXEPATH
      // REG_SZ    C:\\a.exe" gives "C:\\a.exe".
      const auto value = line.find_first_not_of(' ', type + 6);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
    answers += "exit " + std::to_string(reg.exit_code) + ": " + reg.out + reg.err + "\n";
  }
  ADD_FAILURE() << "reg query gave no answer:\n" << answers;
  return {};
}

WineLauncherTest::Run WineLauncherTest::RunLauncher(const RunOptions& options) {
  // The counter is shared by every test in the process, so each run's log, stop and output files
  // get distinct names.
  static int runs = 0;
  const std::string n = std::to_string(++runs);
  const std::string log = m_dir.Join("user-" + n + ".log");
  const std::string stop = m_dir.Join("stop-" + n);
  std::vector<std::string> user_argv = {Config().wine64, Config().scripted_user, "watch", WindowsPath(log),
                                        WindowsPath(stop)};
  const bool hold = static_cast<bool>(options.on_window);
  if (hold) user_argv.push_back("hold");
  BackgroundProcess user(user_argv, Env(options.env), m_dir.Join("user-" + n + ".out"));
  Run run;
  // The launcher starts only after the scripted user has written "ready", so no early window is
  // missed.
  if (!WaitFor([&] { return ReadFile(log).starts_with("ready\n"); }, std::chrono::seconds(90))) {
    ADD_FAILURE() << "the scripted user did not start: " << ReadFile(m_dir.Join("user-" + n + ".out"));
    return run;
  }

  const std::string& program = options.program.empty() ? Config().launcher : options.program;
  BackgroundProcess launcher({Config().wine64, program}, Env(options.env), m_dir.Join("launcher-" + n + ".out"));
  bool called = false;
  std::set<int> acknowledged;
  // Generous: a run with a download takes a few seconds; one that hangs is a failure, not a wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // ended is read before the log, so the pass that breaks the loop still reads the log as it
    // stood after the launcher ended.
    ended = !launcher.running();
    if (hold) {
      for (const LogLine& line : ReadLog(log)) {
        // on_window is called once, for the first logged window of wait_for_kind.
        if (!called && line.window.kind == options.wait_for_kind) {
          options.on_window(line.window);
          called = true;
        }
        // Each numbered box line gets its ack file once, named after the log and the line number;
        // acks are written only in hold mode.
        if (line.window.kind == "box" && acknowledged.insert(line.number).second) {
          WriteFile(log + "." + std::to_string(line.number) + ".ack", "");
        }
      }
    }
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // After an end the status is already known; after the 180 s deadline Wait(0) kills the launcher
  // and gives nullopt, so exit_code becomes -1.
  const std::optional<int> code = launcher.Wait(ended ? 10 : 0);
  EXPECT_TRUE(code.has_value()) << "the launcher did not end within 180 s";
  run.exit_code = code.value_or(-1);
  // The scripted user polls every 20 ms: one more round sees whatever was still on screen.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The stop file tells the scripted user to finish.
  WriteFile(stop, "");
  EXPECT_TRUE(user.Wait(60).has_value()) << "the scripted user did not stop";
  for (const LogLine& line : ReadLog(log)) run.windows.push_back(line.window);
  return run;
}

// Collects the contents of the "kind-*.txt" files in the records folder. With expected above 0 it
// waits up to 30 s for that many files; with 0 the check never passes, so it always waits the full
// second and returns what is there then.
std::vector<std::string> WineLauncherTest::Records(const std::string& kind, std::size_t expected) {
  std::vector<std::string> found;
  const auto limit = expected > 0 ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(1000);
  WaitFor(
      [&] {
        found.clear();
        for (const std::string& name : ListDir(m_records)) {
          if (name.starts_with(kind + "-") && name.ends_with(".txt")) found.push_back(ReadFile(m_records + "/" + name));
        }
        return expected > 0 && found.size() >= expected;
      },
      limit);
  return found;
}

std::vector<std::string> WineLauncherTest::UpdateLeftovers() {
  // Searched under the current temporary folder, which UseTemporaryFolder may have moved.
  return FindBelow(m_temp, {"KorvimbaleUpdate", "KorvimbaleSetup"});
}

// Looks only at direct entries of the temporary folder, and an empty prefix matches every entry.
std::vector<std::string> WineLauncherTest::TempFiles(const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : ListDir(m_temp)) {
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Runs the scripted user's format-message mode inside the prefix for the given code and optional
// insert. Its output goes through Unescaped, so \t, \n and \r sequences become characters.
std::string WineLauncherTest::SystemText(unsigned code, const std::string& insert) {
  std::vector<std::string> argv = {Config().wine64, Config().scripted_user, "format-message", std::to_string(code)};
  if (!insert.empty()) argv.push_back(insert);
  const ProcessResult text = RunProcess(argv, Env(), 120);
  EXPECT_EQ(text.exit_code, 0) << "no system text for " << code;
  return Unescaped(text.out);
}

void WineLauncherTest::Screenshot(const std::string& name) {
  // Does nothing unless QUORB_WINE_SCREENSHOTS names a folder; import picks the image format from
  // the name's extension.
  if (Config().screenshots.empty()) return;
  MakeDirs(Config().screenshots);
  const ProcessResult shot = RunProcess(
      {"/usr/bin/import", "-display", EnvOr("DISPLAY", ""), "-window", "root", Config().screenshots + "/" + name},
      {"PATH=/usr/bin:/bin", "HOME=" + m_home});
  EXPECT_EQ(shot.exit_code, 0) << shot.err;
}

}  // namespace quorb::testing
