// A user at the Windows desktop, for the end-to-end tests under wine: it watches for dialog
// windows (class #32770) that appear, reads what they say, and presses OK on message boxes.
//
//   scripted_user.exe watch <log file> <stop file> [hold]
//     Polls every 20 ms until <stop file> exists (at most 10 minutes). Each visible dialog window
//     that appears, or whose texts change, becomes one line of <log file> (UTF-8), each from one
//     reading during which the window stayed on screen:
//       <n> TAB box|dialog TAB <caption> TAB <class>=<text> TAB ...
//     for its children in order (those without text left out; tabs, CR and LF in texts written as
//     \t, \r and \n). A box is a window with an OK button: it gets WM_COMMAND IDOK once its line is
//     written; with "hold", only once <log file>.<n>.ack exists (at most 30 s), so that the desktop
//     can be photographed first. The first line is "ready".
//   scripted_user.exe end-session
//     Ends the session for the launchers that run, as the system does at a logoff: asks each of
//     their session windows (class QuorbLauncherSession) with WM_QUERYENDSESSION, tells it with
//     WM_ENDSESSION, and once it has answered ends its process outright. Prints how many it ended.
//   scripted_user.exe take-lock-name <stop file>
//     Creates an event under the name Global\QuorbLauncherUpdate-<this user's SID>, which
//     anyone may take first, and holds it until <stop file> exists (at most 10 minutes). Prints
//     "ready" once it holds it.
//   scripted_user.exe format-message <code> [<insert>]
//     Prints the system's text for error <code> (UTF-8, escaped as in the log), as a message box
//     would show it; with <insert> for its first insert (%1), else with its inserts as they are.
#include <windows.h>

#include <sddl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& text) {
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  }
  return out;
}

std::wstring Wide(const char* text) {
  const int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
  if (size > 0) MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), size);
  out.resize(out.size() - 1);
  return out;
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Text of another process's window: the system answers from its own copy, so this works even
// while that window's thread is busy.
std::wstring TextOf(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(length > 0 ? length + 1 : 1), L'\0');
  const int got = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[256];
  const int n = GetClassNameW(window, name, 256);
  return std::wstring(name, n > 0 ? static_cast<std::size_t>(n) : 0);
}

struct Seen {
  std::string line;  // without the sequence number
  bool pressed = false;
  DWORD pressed_at = 0;
  int number = 0;
};

struct Found {
  HWND window;
  bool is_box;
  std::string line;
};

BOOL CALLBACK CollectChild(HWND child, LPARAM param) {
  auto* found = reinterpret_cast<Found*>(param);
  if (GetParent(child) != found->window) return TRUE;
  const std::wstring cls = ClassOf(child);
  if (GetDlgCtrlID(child) == IDOK && _wcsicmp(cls.c_str(), L"Button") == 0) found->is_box = true;
  // The download dialog's second line (how far, how fast) changes twice a second: what it says is
  // seen in the screenshots, and the log keeps one line per dialog.
  constexpr int kDownloadStatusId = 1002;
  if (GetDlgCtrlID(child) == kDownloadStatusId) return TRUE;
  const std::wstring text = TextOf(child);
  if (!text.empty()) {
    found->line += '\t';
    found->line += Utf8(cls);
    found->line += '=';
    found->line += Escaped(Utf8(text));
  }
  return TRUE;
}

BOOL CALLBACK CollectTopLevel(HWND window, LPARAM param) {
  auto* all = reinterpret_cast<std::vector<Found>*>(param);
  if (!IsWindowVisible(window) || ClassOf(window) != L"#32770") return TRUE;
  Found found{window, false, {}};
  EnumChildWindows(window, CollectChild, reinterpret_cast<LPARAM>(&found));
  std::string line = found.is_box ? "box" : "dialog";
  line += '\t';
  line += Escaped(Utf8(TextOf(window)));
  line += found.line;
  found.line = std::move(line);
  // A window that is closed while it is read loses its children and its caption after it is
  // hidden: read then, it would seem to say nothing, or to be a dialog rather than a box. Only a
  // reading that ends with the window still on screen says what it showed.
  if (!IsWindowVisible(window)) return TRUE;
  all->push_back(found);
  return TRUE;
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

class Log {
 public:
  explicit Log(const std::string& path)
      : m_file(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Log() {
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
  }
  [[nodiscard]] bool ok() const { return m_file != INVALID_HANDLE_VALUE; }
  void Write(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(m_file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    FlushFileBuffers(m_file);
  }

 private:
  HANDLE m_file;
};

int Watch(const std::string& log_path, const std::string& stop_path, bool hold) {
  Log log(log_path);
  if (!log.ok()) return 2;
  log.Write("ready");
  std::map<HWND, Seen> seen;
  int next_number = 1;
  const DWORD started = GetTickCount();
  while (!Exists(stop_path) && GetTickCount() - started < 10 * 60 * 1000) {
    std::vector<Found> all;
    EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&all));
    for (const Found& found : all) {
      Seen& entry = seen[found.window];
      if (entry.line != found.line) {
        entry.line = found.line;
        entry.number = next_number++;
        log.Write(std::to_string(entry.number) + "\t" + found.line);
      }
      if (!found.is_box) continue;
      // A press that did not close the box (it was not ready for it yet) is made again.
      if (entry.pressed && GetTickCount() - entry.pressed_at < 2000) continue;
      if (hold && !entry.pressed) {
        const std::string ack = log_path + "." + std::to_string(entry.number) + ".ack";
        const DWORD waiting = GetTickCount();
        while (!Exists(ack) && GetTickCount() - waiting < 30000) Sleep(20);
      }
      PostMessageW(found.window, WM_COMMAND, IDOK, 0);
      entry.pressed = true;
      entry.pressed_at = GetTickCount();
    }
    // Windows that are gone may come back as new ones under a reused handle.
    for (auto it = seen.begin(); it != seen.end();) {
      it = IsWindow(it->first) ? std::next(it) : seen.erase(it);
    }
    Sleep(20);
  }
  log.Write("stopped");
  return 0;
}

int FormatMessageText(DWORD code, const char* insert) {
  char* raw = nullptr;
  DWORD_PTR inserts[1] = {reinterpret_cast<DWORD_PTR>(insert)};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         (insert != nullptr ? FORMAT_MESSAGE_ARGUMENT_ARRAY : FORMAT_MESSAGE_IGNORE_INSERTS),
                     nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&raw), 0,
                     insert != nullptr ? reinterpret_cast<va_list*>(inserts) : nullptr);
  if (length == 0 || raw == nullptr) return 1;
  // As the launcher hands it to a box: ANSI text, which the box shows as it converts it. Escaped
  // as in the log, so that its line breaks survive the console.
  std::fputs(Escaped(Utf8(Wide(raw))).c_str(), stdout);
  LocalFree(raw);
  return 0;
}

}  // namespace

int EndSession() {
  int ended = 0;
  for (HWND window = FindWindowExA(nullptr, nullptr, "QuorbLauncherSession", nullptr); window != nullptr;
       window = FindWindowExA(nullptr, window, "QuorbLauncherSession", nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    DWORD_PTR answer = 0;
    SendMessageTimeoutA(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
    SendMessageTimeoutA(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
    if (process != nullptr) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, 10000);
      CloseHandle(process);
      ++ended;
    }
  }
  std::printf("%d\n", ended);
  return 0;
}

int TakeLockName(const char* stop_file) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 1;
  unsigned char user[512];
  DWORD size = 0;
  const BOOL read = GetTokenInformation(token, TokenUser, user, sizeof(user), &size);
  CloseHandle(token);
  char* sid = nullptr;
  if (!read || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid)) return 1;
  const std::string name = std::string("Global\\QuorbLauncherUpdate-") + sid;
  LocalFree(sid);
  const HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  if (taken == nullptr) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (int i = 0; i < 10 * 60 * 50 && GetFileAttributesA(stop_file) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(20);
  CloseHandle(taken);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "watch") {
    return Watch(argv[2], argv[3], argc >= 5 && std::string(argv[4]) == "hold");
  }
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "format-message") {
    return FormatMessageText(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0)), argc == 4 ? argv[3] : nullptr);
  }
  if (argc == 2 && std::string(argv[1]) == "end-session") return EndSession();
  if (argc == 3 && std::string(argv[1]) == "take-lock-name") return TakeLockName(argv[2]);
  std::fputs(
      "usage: scripted_user.exe watch <log> <stop file> [hold] | end-session | take-lock-name <stop file> | "
      "format-message <code> [<insert>]\n",
      stderr);
  return 2;
}
