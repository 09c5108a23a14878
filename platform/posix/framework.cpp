/*
 * Stands in on POSIX for the MFC-shaped calls the launcher makes: program start, message boxes,
 * string resources and modal dialogs. AfxWinMain sets signal and locale handling, finds the
 * executable's path and hands it to CWinApp::Run. A dialog's template is read from the launcher's
 * own resource data and turned into a DialogLayout, and the current UI backend makes a window from
 * it. DoModal runs its own loop. It waits for input no longer than the time to the next timer,
 * passes input to OnOK or OnCancel, and fires due timers as WM_TIMER. The other CDialog calls
 * reach the window only through m_modal, which points at the loop's state only while DoModal runs;
 * outside it they do nothing and return 0 or FALSE.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/resource_data.h"
#include "platform/framework.h"
#include "platform/posix/native_path.h"
#include "platform/posix/strings.h"
#include "platform/posix/ui.h"

// Satellite resource libraries do not exist on POSIX: the executable's own resources serve.
BOOL CWinApp::InitInstance() { return TRUE; }

int AfxWinMain(int argc, char** argv) {
  // A file that outgrows the process's size limit must fail its write, not end the launcher.
  std::signal(SIGXFSZ, SIG_IGN);
  // Text conversion and the system's error texts follow the user's locale.
  // A locale the machine lacks for one category must not cost the others.
  if (std::setlocale(LC_ALL, "") == nullptr) {
    // When the full locale cannot be set, the character type is tried alone, with
    // quorb::UseCharacterSetOfLocaleName as the last resort for it; messages are then tried on
    // their own.
    if (std::setlocale(LC_CTYPE, "") == nullptr) quorb::UseCharacterSetOfLocaleName();
    std::setlocale(LC_MESSAGES, "");
  }
  std::string executable = quorb::ExecutablePath();
  // When the /proc link cannot be read, argv[0] is taken as it was given, which may be a relative
  // path or a bare name.
  if (executable.empty() && argc > 0 && argv[0] != nullptr) executable = argv[0];
  return CWinApp::Run(executable);
}

int AfxMessageBox(LPCSTR text, UINT /*type*/, UINT /*help_context*/) {
  const CWinApp* app = AfxGetApp();
  // With no app object or no app name, the box has an empty caption.
  const std::string caption = (app != nullptr && app->m_pszAppName != nullptr) ? app->m_pszAppName : "";
  // Showing a box must not disturb the error code a caller is about to report.
  const int saved = errno;
  // A null text shows as an empty box.
  quorb::CurrentUi().ShowMessageBox(caption, text != nullptr ? text : "");
  errno = saved;
  // The box type and help context are ignored, and IDOK is returned whatever the user did.
  return IDOK;
}

BOOL CString::LoadString(UINT id) {
  const auto text = quorb::FindResourceString(quorb::OwnResources(), id, quorb::PickStringLanguage());
  // A missing string leaves the CString empty rather than holding an earlier text.
  if (!text) {
    m_text.clear();
    return FALSE;
  }
  m_text = quorb::ToLocaleText(*text);
  return TRUE;
}

// Lives on DoModal's stack for one run. The control ids are those the dialog may change later,
// with 0 meaning there is no such control. The progress range starts as 0 to 100 until
// PBM_SETRANGE32 changes it.
struct CDialog::ModalState {
  std::unique_ptr<quorb::DialogWindow> window;
  struct Timer {
    UINT_PTR id;
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point due;
  };
  std::vector<Timer> timers;
  bool gone = false;  // the window is no more
  int text_id = 0;
  int detail_id = 0;
  int progress_id = 0;
  LPARAM progress_min = 0;
  LPARAM progress_max = 100;
};

namespace quorb {
namespace {

// Window class names compare without regard to ASCII case.
bool IsNamedNoCase(const std::u16string& name, std::u16string_view wanted) {
  // Only ASCII A to Z are folded; every other code unit must match exactly.
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  // The sizes are compared first, so std::equal never reads past the end of `wanted`.
  return name.size() == wanted.size() && std::equal(name.begin(), name.end(), wanted.begin(),
                                                    [&](char16_t a, char16_t b) { return fold(a) == fold(b); });
}

quorb::DialogControl ControlOf(const quorb::DialogItemTemplate& item) {
  return {static_cast<int>(item.id), item.x, item.y, item.cx, item.cy};
}

}  // namespace

DialogLayout LayoutOfDialogTemplate(const DialogTemplate& dialog) {
  DialogLayout layout;
  layout.caption = ToLocaleText(dialog.title);
  layout.width_du = dialog.cx;
  layout.height_du = dialog.cy;
  layout.font_name = ToLocaleText(dialog.font_name);
  layout.font_points = dialog.font_points;
  // The first static text is the message; a second one, when there is one, the details.
  bool have_message = false;
  for (const DialogItemTemplate& item : dialog.items) {
    // A static is class number 0x82, or the name "STATIC" in exactly these capitals; unlike the
    // progress bar's name, this one is compared with case.
    const bool is_static =
        item.window_class.Is(0x82) || (!item.window_class.is_number && item.window_class.text == u"STATIC");
    if (!is_static) continue;
    if (!have_message) {
      have_message = true;
      layout.message = ControlOf(item);
      layout.text = ToLocaleText(item.title.text);
    } else if (layout.detail.id == 0 && static_cast<int>(item.id) != layout.message.id) {
      layout.detail = ControlOf(item);
    }
  }
  // The bar is searched for in a pass of its own, so it is found wherever it lies among the items;
  // the first match wins.
  for (const DialogItemTemplate& item : dialog.items) {
    if (item.window_class.is_number || !IsNamedNoCase(item.window_class.text, u"msctls_progress32")) continue;
    layout.progress = ControlOf(item);
    break;
  }
  return layout;
}

namespace {

// The layout of dialog `id` from the launcher's resources; nothing when it is missing or broken.
std::optional<quorb::DialogLayout> LoadDialogLayout(UINT id) {
  // The whole resource file is parsed on each call; data that fails to parse yields no layout.
  const auto entries = quorb::ParseResFile(quorb::OwnResources());
  if (!entries) return std::nullopt;
  const quorb::ResourceEntry* found = nullptr;
  const std::uint16_t language = quorb::PickStringLanguage();
  for (const quorb::ResourceEntry& entry : *entries) {
    if (!entry.type.Is(quorb::kResourceTypeDialog) || !entry.name.Is(static_cast<std::uint16_t>(id))) continue;
    // A later entry in the picked language replaces whatever was found. The result is the last
    // entry of this id in that language, else the first entry of this id in any language.
    if (found == nullptr || entry.language == language) found = &entry;
  }
  if (found == nullptr) return std::nullopt;
  const auto dialog = quorb::ParseDialogTemplate(found->data);
  if (!dialog) return std::nullopt;
  return quorb::LayoutOfDialogTemplate(*dialog);
}

}  // namespace
}  // namespace quorb

int CDialog::DoModal() {
  const auto layout = quorb::LoadDialogLayout(m_nIDTemplate);
  // A missing or broken template, or a backend that makes no window, ends the call with -1 before
  // any handler runs.
  if (!layout) return -1;
  ModalState state;
  state.window = quorb::CurrentUi().CreateDialogWindow(*layout);
  if (!state.window) return -1;
  state.text_id = layout->message.id;
  state.detail_id = layout->detail.id;
  state.progress_id = layout->progress.id;
  // The end state is reset so that an earlier run's end cannot stop this one. m_modal is set
  // before OnInitDialog so that the set-up calls there (timers, texts) reach the window.
  m_end = {};
  m_modal = &state;

  OnInitDialog();
  // The window appears when the loop starts, unless the dialog ended during its set-up.
  if (!m_end.ended) state.window->Show();
  while (!m_end.ended) {
    // The wait is 250 ms at most, cut to the nearest timer's due time; an overdue timer gives 0.
    // For a timer due in 40 ms, the wait is 40 ms.
    auto wait = std::chrono::milliseconds(250);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& timer : state.timers) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(std::max(timer.due - now, {})));
    }
    DeliverInput(static_cast<int>(state.window->WaitForInput(static_cast<int>(wait.count()))));
    const auto after = std::chrono::steady_clock::now();
    // Each due timer fires once per turn and is rescheduled from `after`, not from its old due
    // time, so a late turn never fires one timer several times to catch up. Firing stops as soon
    // as a handler ends the dialog.
    for (std::size_t i = 0; i < state.timers.size() && !m_end.ended; ++i) {
      if (state.timers[i].due > after) continue;
      const UINT_PTR id = state.timers[i].id;
      state.timers[i].due = after + state.timers[i].period;
      quorb::RecordLastMessageParam(id);
      Dispatch(WM_TIMER, 0, id);  // may kill timers: the index is checked again
    }
  }
  // Cleared before returning, since `state` dies with this call and later calls must not reach it.
  m_modal = nullptr;
  return m_end.result;  // the window goes with `state`
}

void CDialog::DeliverInput(int input) {
  switch (static_cast<quorb::DialogInput>(input)) {
    case quorb::DialogInput::kEnter:
      OnOK();
      break;
    case quorb::DialogInput::kEscape:
    case quorb::DialogInput::kClose:
      OnCancel();
      break;
    case quorb::DialogInput::kGone:
      // Whatever the dialog would decide, a window that is no more ends its dialog.
      if (m_modal != nullptr) m_modal->gone = true;
      EndDialog(IDCANCEL);
      break;
    case quorb::DialogInput::kNone:
      break;
  }
}

void CDialog::PumpWaitingMessages() {
  if (m_modal == nullptr) return;
  // Events already waiting are handled first. Then each waiting input is delivered without
  // blocking (timeout 0) until none is left or the window is gone.
  m_modal->window->HandlePendingEvents();
  for (quorb::DialogInput input;
       !m_modal->gone && (input = m_modal->window->WaitForInput(0)) != quorb::DialogInput::kNone;) {
    DeliverInput(static_cast<int>(input));
  }
}

LRESULT CDialog::SendDlgItemMessage(int id, UINT message, WPARAM wparam, LPARAM lparam) {
  // Only the progress bar answers; any other id, or 0, gets 0.
  if (m_modal == nullptr || id == 0 || id != m_modal->progress_id) return 0;
  switch (message) {
    case PBM_SETRANGE32:
      // The minimum comes in wparam and the maximum in lparam.
      m_modal->progress_min = static_cast<LPARAM>(wparam);
      m_modal->progress_max = lparam;
      return 1;
    case PBM_SETPOS: {
      const LPARAM span = m_modal->progress_max - m_modal->progress_min;
      const LPARAM pos = std::clamp(static_cast<LPARAM>(wparam), m_modal->progress_min, m_modal->progress_max);
      // The position is clamped into the range and sent as thousandths of it. In 0..200, position
      // 50 gives 50 * 1000 / 200 = 250; an empty range gives 0.
      m_modal->window->SetProgress(id, span > 0 ? static_cast<int>((pos - m_modal->progress_min) * 1000 / span) : 0);
      return 1;
    }
    case PBM_SETMARQUEE:
      // A marquee is sent as -1. Turning it off (wparam 0) sends nothing, yet still returns 1.
      if (wparam != 0) m_modal->window->SetProgress(id, -1);
      return 1;
    default:
      return 0;
  }
}

BOOL CDialog::SetWindowText(LPCSTR text) {
  if (m_modal == nullptr) return FALSE;
  m_modal->window->SetCaption(text != nullptr ? text : "");
  return TRUE;
}

BOOL CDialog::SetDlgItemText(int id, LPCSTR text) {
  // Only the message and details controls can take text. Id 0 is refused because 0 stands for a
  // missing control in the state.
  if (m_modal == nullptr || id == 0 || (id != m_modal->text_id && id != m_modal->detail_id)) return FALSE;
  m_modal->window->SetItemText(id, text != nullptr ? text : "");
  return TRUE;
}

UINT_PTR CDialog::SetTimer(UINT_PTR id, UINT elapse_ms, void* timer_procedure) {
  // Timer procedures are not supported, and id 0 is refused; both return 0.
  if (m_modal == nullptr || timer_procedure != nullptr || id == 0) return 0;
  // Periods under 10 ms are raised to 10 ms, so 0 gives 10. Setting an id that already exists
  // replaces that timer and restarts its period from now.
  const auto period = std::chrono::milliseconds(std::max<UINT>(elapse_ms, 10));
  std::erase_if(m_modal->timers, [&](const ModalState::Timer& t) { return t.id == id; });
  m_modal->timers.push_back({id, period, std::chrono::steady_clock::now() + period});
  return id;
}

BOOL CDialog::KillTimer(UINT_PTR id) {
  if (m_modal == nullptr) return FALSE;
  // TRUE only when a timer with this id existed.
  return std::erase_if(m_modal->timers, [&](const ModalState::Timer& t) { return t.id == id; }) > 0 ? TRUE : FALSE;
}

BOOL CDialog::IsWindowVisible() {
  // Visibility needs a live window, and then the backend has the last word.
  return m_modal != nullptr && !m_modal->gone && m_modal->window->IsVisible() ? TRUE : FALSE;
}

BOOL CDialog::IsWindow() { return m_modal != nullptr && !m_modal->gone ? TRUE : FALSE; }
