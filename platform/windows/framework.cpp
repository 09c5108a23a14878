// The framework on Windows: the application object and its entry, modal dialogs on the system's
// dialog manager from the executable's own templates, timers and message maps, message boxes and
// string resources. Everything else is the system's.
#include "platform/framework.h"
#include "platform/process.h"

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace quorb {
namespace {

// Where resources come from: a satellite resource library when one was loaded, else the
// executable itself.
HMODULE g_resource_module = nullptr;

HMODULE ResourceModule() { return g_resource_module != nullptr ? g_resource_module : GetModuleHandleA(nullptr); }

// The executable's full path; empty when the system cannot tell.
std::string ExecutablePath() {
  std::vector<char> path(MAX_PATH);
  while (path.size() <= 32768) {
    const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) return std::string(path.data(), n);
    path.resize(path.size() * 2);  // cut: try again with room for it
  }
  return {};
}

// A satellite resource library beside the executable, named after it and the three-letter code
// of the user's interface language ("QuorbLauncherKOR.dll"), loaded as data only: its code
// never runs. Null when there is none.
HMODULE LoadSatelliteResources() {
  char code[16] = "";
  const LCID locale = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
  if (GetLocaleInfoA(locale, LOCALE_SABBREVLANGNAME, code, sizeof(code)) == 0) return nullptr;
  const std::string exe = ExecutablePath();
  const auto dot = exe.rfind('.');
  const auto slash = exe.find_last_of("\\/");
  if (exe.empty() || dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
  const std::string library = exe.substr(0, dot) + code + ".dll";
  const DWORD attributes = GetFileAttributesA(library.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return nullptr;
  return LoadLibraryExA(library.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
}

// Set once the session ends; read by the run's waits and its transfer, as a signal's flag is on
// POSIX.
std::atomic<bool> g_session_ending{false};
// Set when the run is over: its update's folder is gone, its client started or its box shown.
HANDLE g_run_ended = nullptr;

constexpr char kSessionWindowClass[] = "QuorbLauncherSession";
// How long the system is kept from ending the process while the run winds down: past about five
// seconds it tells the user that a program holds the logoff up.
constexpr DWORD kEndSessionWaitMs = 4000;

LRESULT CALLBACK SessionWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      // A logoff or a shutdown is coming: the run ends as a cut download would, and never holds
      // the session up.
      g_session_ending.store(true, std::memory_order_relaxed);
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) {
        g_session_ending.store(true, std::memory_order_relaxed);
        // The system ends the process once this returns: the run first removes its update's
        // folder and what it held.
        if (g_run_ended != nullptr) WaitForSingleObject(g_run_ended, kEndSessionWaitMs);
      }
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

// The thread that answers the system's questions before a session ends, whatever the run's own
// thread is doing (a transfer without a window, a wait for a setup program).
DWORD WINAPI WatchSession(void* ready) {
  const HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA session_class{};
  session_class.lpfnWndProc = SessionWindowProcedure;
  session_class.hInstance = instance;
  session_class.lpszClassName = kSessionWindowClass;
  // A top-level window that is never shown: the system asks every top-level window before a
  // session ends, and none of the windows that only take messages.
  const HWND window = RegisterClassA(&session_class) != 0 ? CreateWindowExA(0, kSessionWindowClass, "", WS_POPUP, 0, 0,
                                                                            0, 0, nullptr, nullptr, instance, nullptr)
                                                          : nullptr;
  SetEvent(static_cast<HANDLE>(ready));
  if (window == nullptr) return 0;
  MSG message{};
  while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
  return 0;
}

// Starts WatchSession and waits until its window is there (or could not be made), so that a
// logoff right after the start already finds it.
void StartSessionWatch() {
  g_run_ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (ready == nullptr) return;
  const HANDLE thread = CreateThread(nullptr, 0, &WatchSession, ready, 0, nullptr);
  if (thread != nullptr) {
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(thread);
  }
  CloseHandle(ready);
}

}  // namespace

bool StopRequested() { return g_session_ending.load(std::memory_order_relaxed); }

}  // namespace quorb

BOOL CWinApp::InitInstance() {
  if (quorb::g_resource_module == nullptr) quorb::g_resource_module = quorb::LoadSatelliteResources();
  return TRUE;
}

int AfxWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*command_line*/, int /*show*/) {
  quorb::StartSessionWatch();
  const int code = CWinApp::Run(quorb::ExecutablePath());
  if (quorb::g_run_ended != nullptr) SetEvent(quorb::g_run_ended);
  return code;
}

int AfxMessageBox(LPCSTR text, UINT type, UINT /*help_context*/) {
  const CWinApp* app = AfxGetApp();
  const char* caption = (app != nullptr && app->m_pszAppName != nullptr) ? app->m_pszAppName : "";
  // The framework's boxes warn, unless the caller chose another icon.
  if ((type & MB_ICONMASK) == 0) type |= MB_ICONEXCLAMATION;
  // Showing a box must not disturb the error code a caller is about to report.
  const DWORD saved = GetLastError();
  const int answer = MessageBoxA(nullptr, text != nullptr ? text : "", caption, type);
  SetLastError(saved);
  return answer;
}

namespace quorb {
namespace {

// `length` UTF-16 units of `text` in the ANSI code page, the one that message boxes and dialogs
// read their texts in; nothing when the code page cannot hold every character.
std::optional<std::string> ToAnsi(const wchar_t* text, int length) {
  // UTF-8 holds every character, and the system takes no "default character used" question for it.
  const bool utf8 = GetACP() == CP_UTF8;
  BOOL lossy = FALSE;
  BOOL* const lossy_out = utf8 ? nullptr : &lossy;
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int size = WideCharToMultiByte(CP_ACP, flags, text, length, nullptr, 0, nullptr, lossy_out);
  if (size <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_ACP, flags, text, length, out.data(), size, nullptr, lossy_out) != size || lossy) {
    return std::nullopt;
  }
  return out;
}

// String `id` of the language-neutral table, from `module`; null when it has none.
const wchar_t* NeutralString(HMODULE module, UINT id, int* length) {
  const HRSRC found = FindResourceExW(module, MAKEINTRESOURCEW(6) /* RT_STRING */, MAKEINTRESOURCEW(id / 16 + 1),
                                      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT));
  const DWORD size = found != nullptr ? SizeofResource(module, found) : 0;
  const HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
  const auto* block = static_cast<const wchar_t*>(loaded != nullptr ? LockResource(loaded) : nullptr);
  if (block == nullptr) return nullptr;
  // Sixteen strings, each its length in UTF-16 units and then its units.
  const std::size_t units = size / sizeof(wchar_t);
  std::size_t at = 0;
  for (UINT slot = 0; slot < id % 16; ++slot) {
    if (at >= units) return nullptr;
    at += 1 + static_cast<std::size_t>(block[at]);
  }
  if (at >= units || block[at] == 0 || block[at] > units - at - 1) return nullptr;
  *length = block[at];
  return block + at + 1;
}

}  // namespace
}  // namespace quorb

BOOL CString::LoadString(UINT id) {
  m_text.clear();
  // With no buffer, the system gives the text in place, in the language its loader picks for
  // the user; the length excludes any terminator.
  const wchar_t* text = nullptr;
  int length = LoadStringW(quorb::ResourceModule(), id, reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || text == nullptr) return FALSE;
  std::optional<std::string> ansi = quorb::ToAnsi(text, length);
  if (!ansi) {
    // The user reads a language that the machine's code page cannot write (Korean on a Western
    // system): the neutral text, in letters every code page has, rather than question marks.
    for (const HMODULE module : {quorb::ResourceModule(), GetModuleHandleA(nullptr)}) {
      if (const wchar_t* neutral = quorb::NeutralString(module, id, &length)) {
        ansi = quorb::ToAnsi(neutral, length);
        if (ansi) break;
      }
    }
  }
  if (!ansi) return FALSE;
  m_text = std::move(*ansi);
  return TRUE;
}

// The state of a DoModal under way; its procedure, a member of CDialog, routes the dialog
// manager's messages to the virtual handlers and the message map.
struct CDialog::ModalState {
  HWND window = nullptr;
  // The bars that pulse already: asked again, a bar would start its animation over.
  std::vector<int> marquees;

  static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
};

INT_PTR CALLBACK CDialog::ModalState::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<CDialog*>(lparam);
    SetWindowLongPtrA(window, DWLP_USER, reinterpret_cast<LONG_PTR>(dialog));
    dialog->m_modal->window = window;
    dialog->OnInitDialog();
    return TRUE;
  }
  auto* dialog = reinterpret_cast<CDialog*>(GetWindowLongPtrA(window, DWLP_USER));
  if (dialog == nullptr || dialog->m_modal == nullptr) return FALSE;
  switch (message) {
    case WM_COMMAND:
      // Enter and Escape come as these two commands from the dialog manager.
      if (LOWORD(wparam) == IDOK) {
        dialog->OnOK();
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        dialog->OnCancel();
        return TRUE;
      }
      return dialog->Dispatch(WM_COMMAND, LOWORD(wparam), wparam) ? TRUE : FALSE;
    case WM_CLOSE:
      dialog->OnCancel();
      return TRUE;
    case WM_TIMER:
      return dialog->Dispatch(WM_TIMER, 0, wparam) ? TRUE : FALSE;
    case WM_NCDESTROY:
      SetWindowLongPtrA(window, DWLP_USER, 0);
      return FALSE;
    default:
      return FALSE;
  }
}

namespace quorb {
namespace {

// Centres a window on the primary monitor's work area.
void CentreOnScreen(HWND window) {
  RECT frame{};
  RECT area{};
  if (!GetWindowRect(window, &frame)) return;
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0)) {
    area = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const int x = area.left + ((area.right - area.left) - width) / 2;
  const int y = area.top + ((area.bottom - area.top) - height) / 2;
  SetWindowPos(window, nullptr, x > area.left ? x : area.left, y > area.top ? y : area.top, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace
}  // namespace quorb

int CDialog::DoModal() {
  // The templates' progress bars are common controls, registered on request.
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  const HMODULE module = quorb::ResourceModule();
  const HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(m_nIDTemplate), MAKEINTRESOURCEA(5) /* RT_DIALOG */);
  const HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
  const void* dialog_template = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (dialog_template == nullptr) return -1;

  ModalState state;
  m_end = {};
  m_modal = &state;
  const HWND window = CreateDialogIndirectParamA(module, static_cast<LPCDLGTEMPLATEA>(dialog_template), nullptr,
                                                 &ModalState::Procedure, reinterpret_cast<LPARAM>(this));
  if (window == nullptr) {
    m_modal = nullptr;
    return -1;
  }
  state.window = window;
  // The template sits at 0,0 and asks for no placement of its own.
  quorb::CentreOnScreen(window);

  bool shown = false;
  MSG message{};
  while (!m_end.ended) {
    // The window appears when the loop first finds the queue empty, so that it is painted at once.
    if (!shown && !PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE)) {
      ShowWindow(window, SW_SHOWNORMAL);
      SetForegroundWindow(window);
      UpdateWindow(window);
      shown = true;
      continue;
    }
    const BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got == -1) break;
    if (got == 0) {
      // A quit request belongs to an outer loop: hand it on.
      PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    quorb::RecordLastMessageParam(message.wParam);
    if (!IsDialogMessageA(window, &message)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  DestroyWindow(window);
  m_modal = nullptr;
  return m_end.result;
}

BOOL CDialog::SetWindowText(LPCSTR text) {
  if (m_modal == nullptr || m_modal->window == nullptr) return FALSE;
  return ::SetWindowTextA(m_modal->window, text != nullptr ? text : "");
}

BOOL CDialog::SetDlgItemText(int id, LPCSTR text) {
  if (m_modal == nullptr || m_modal->window == nullptr) return FALSE;
  return ::SetDlgItemTextA(m_modal->window, id, text != nullptr ? text : "");
}

UINT_PTR CDialog::SetTimer(UINT_PTR id, UINT elapse_ms, void* timer_procedure) {
  if (m_modal == nullptr || m_modal->window == nullptr || timer_procedure != nullptr || id == 0) return 0;
  return ::SetTimer(m_modal->window, id, elapse_ms, nullptr);
}

BOOL CDialog::KillTimer(UINT_PTR id) {
  if (m_modal == nullptr || m_modal->window == nullptr) return FALSE;
  return ::KillTimer(m_modal->window, id);
}

LRESULT CDialog::SendDlgItemMessage(int id, UINT message, WPARAM wparam, LPARAM lparam) {
  if (m_modal == nullptr || m_modal->window == nullptr) return 0;
  const HWND control = GetDlgItem(m_modal->window, id);
  if (control == nullptr) return 0;
  if (message == PBM_SETMARQUEE) {
    auto& marquees = m_modal->marquees;
    const bool pulsing = std::find(marquees.begin(), marquees.end(), id) != marquees.end();
    if (wparam != 0 && pulsing) return TRUE;
    const LONG_PTR style = GetWindowLongPtrA(control, GWL_STYLE);
    if (wparam != 0) {
      // A bar pulses only with the marquee style, which a template for a bar of known length lacks.
      if ((style & PBS_MARQUEE) == 0) SetWindowLongPtrA(control, GWL_STYLE, style | PBS_MARQUEE);
      marquees.push_back(id);
    } else if (pulsing) {
      std::erase(marquees, id);
      const LRESULT stopped = ::SendMessageA(control, message, wparam, lparam);
      SetWindowLongPtrA(control, GWL_STYLE, style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
      return stopped;
    }
  }
  return ::SendMessageA(control, message, wparam, lparam);
}

void CDialog::PumpWaitingMessages() {
  if (m_modal == nullptr || m_modal->window == nullptr) return;
  MSG message{};
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // A quit request belongs to an outer loop: hand it on.
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    // The dialog's own timers wait for the modal loop; this is no modal loop, and records
    // nothing. Its controls' timers run: the marquee bar moves on its own.
    if (message.message == WM_TIMER && message.hwnd == m_modal->window) continue;
    if (!IsDialogMessageA(m_modal->window, &message)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
}

BOOL CDialog::IsWindow() {
  return m_modal != nullptr && m_modal->window != nullptr && ::IsWindow(m_modal->window) ? TRUE : FALSE;
}

BOOL CDialog::IsWindowVisible() {
  return m_modal != nullptr && m_modal->window != nullptr && ::IsWindowVisible(m_modal->window) ? TRUE : FALSE;
}
