// The application framework the launcher is written against: the one application object with
// its start-up and exit, message maps, message boxes and string resources.
#pragma once

#include <string>

#include "platform/win_types.h"

#ifdef _WIN32
#include <commctrl.h>
#else
#define MB_OK 0x00000000u
#define MB_ICONEXCLAMATION 0x00000030u
#define IDOK 1
#define IDCANCEL 2
#define WM_COMMAND 0x0111u
#define WM_TIMER 0x0113u
#define PBM_SETPOS 0x0402u
#define PBM_SETRANGE32 0x0406u
#define PBM_SETMARQUEE 0x040Au
#endif
#define ID_HELP 0xE146u
#define AFX_IDS_APP_TITLE 0xE000u

class CCmdTarget;

// One message-map row: which message (and, for commands, which id) goes to which handler. The
// handler is a thunk that casts to the declaring class and calls the member.
struct AFX_MSGMAP_ENTRY {
  UINT message;
  UINT id;
  void (*handler)(CCmdTarget* target, WPARAM wparam);
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*base_map)();
  const AFX_MSGMAP_ENTRY* entries;  // ends with a row whose handler is null
};

#define DECLARE_MESSAGE_MAP()                   \
 protected:                                     \
  static const AFX_MSGMAP* GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(the_class, base_class)                                     \
  const AFX_MSGMAP* the_class::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* the_class::GetThisMessageMap() {                                 \
    using ThisClass [[maybe_unused]] = the_class;                                    \
    using TheBaseClass = base_class;                                                 \
    static const AFX_MSGMAP_ENTRY kEntries[] = {
#define END_MESSAGE_MAP()                                                      \
  { 0, 0, nullptr }                                                            \
  }                                                                            \
  ;                                                                            \
  static const AFX_MSGMAP kMap = {&TheBaseClass::GetThisMessageMap, kEntries}; \
  return &kMap;                                                                \
  }

// `member` is a pointer to a member of this class or a base, as in ON_COMMAND(ID_HELP, &CWinApp::OnHelp).
#define ON_COMMAND(id, member) \
  {WM_COMMAND, id, [](CCmdTarget* t, WPARAM) { (static_cast<ThisClass*>(t)->*(member))(); }},
#define ON_WM_TIMER() \
  {WM_TIMER, 0, [](CCmdTarget* t, WPARAM w) { static_cast<ThisClass*>(t)->OnTimer(static_cast<UINT_PTR>(w)); }},

class CCmdTarget {
 public:
  CCmdTarget() = default;
  CCmdTarget(const CCmdTarget&) = delete;
  CCmdTarget& operator=(const CCmdTarget&) = delete;
  virtual ~CCmdTarget() = default;

  // Sends a message through the message maps, from the most derived class to the base.
  // True when some row handled it.
  bool Dispatch(UINT message, UINT id, WPARAM wparam);

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;
};

// The application. Exactly one object of a derived class exists, constructed statically; its
// construction makes it the current application.
class CWinApp : public CCmdTarget {
 public:
  // Null: the framework derives the name (string AFX_IDS_APP_TITLE, else the executable's file
  // name without folder and extension).
  explicit CWinApp(LPCSTR app_name = nullptr);
  ~CWinApp() override;

  virtual BOOL InitApplication();
  virtual BOOL InitInstance();
  // Gives the process's exit code: the parameter of the last message a message loop retrieved.
  virtual int ExitInstance();

  void OnHelp();

  LPCSTR m_pszAppName = nullptr;

  DECLARE_MESSAGE_MAP()

 private:
  // What AfxWinMain does once the system is set up, the same on every system: names the
  // application unless it was named (string AFX_IDS_APP_TITLE, else the file name of `executable`,
  // the executable's path, without folder and extension), then runs it.
  static int Run(const std::string& executable);

  std::string m_appNameStorage;
#ifdef _WIN32
  friend int AfxWinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show);
#else
  friend int AfxWinMain(int argc, char** argv);
#endif
};

CWinApp* AfxGetApp();

// The entry routine: sets up the locale and the application name, then runs InitApplication and
// InitInstance; when InitInstance gives FALSE, returns ExitInstance's result.
// Windows: the framework's WinMain calls it, as the system starts any Windows program.
#ifdef _WIN32
int AfxWinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show);
#else
int AfxWinMain(int argc, char** argv);
#endif

// A modal message box captioned with the application name, with the exclamation icon. The answer
// is not meaningful with MB_OK.
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT help_context = 0);

namespace quorb {
// Records the parameter of a message a modal loop retrieved; ExitInstance returns the last one.
void RecordLastMessageParam(WPARAM wparam);
}  // namespace quorb

// A framework string: loaded from the launcher's string resources in the language picked for
// the user, converted to the locale's character set.
// Windows: to the ANSI code page (CP_ACP), the one that message boxes and dialogs read; a text it
// cannot hold every character of comes from the neutral table instead.
class CString {
 public:
  CString() = default;
  // Loads string `id`; false, with the text emptied, when no table has it.
  BOOL LoadString(UINT id);
  [[nodiscard]] LPCSTR GetString() const { return m_text.c_str(); }
  operator LPCSTR() const { return m_text.c_str(); }
  [[nodiscard]] bool IsEmpty() const { return m_text.empty(); }

 private:
  std::string m_text;
};

// A modal dialog built from a dialog template of the launcher's resources.
class CDialog : public CCmdTarget {
 public:
  explicit CDialog(UINT template_id, CDialog* parent = nullptr);
  ~CDialog() override;

  // Creates the window from the template (hidden), runs OnInitDialog, shows the window centred
  // when its modal loop first runs, delivers timer ticks and keys until EndDialog is called, then
  // destroys the window and returns the code given to EndDialog. -1, with nothing shown, when
  // the template cannot be loaded or the window created.
  virtual int DoModal();

  virtual BOOL OnInitDialog();
  // The framework's own: end the dialog with IDOK / IDCANCEL. Enter calls the virtual OnOK;
  // Escape and a close request call the virtual OnCancel.
  virtual void OnOK();
  virtual void OnCancel();

  void EndDialog(int result);

  // Only while the window exists (between creation and the end of DoModal); otherwise they do
  // nothing and report failure.
  BOOL SetWindowText(LPCSTR text);
  BOOL SetDlgItemText(int id, LPCSTR text);
  // A timer whose ticks arrive as WM_TIMER with `id`; no timer procedure is supported. Returns
  // the id, or 0 when it cannot be started.
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse_ms, void* timer_procedure);
  BOOL KillTimer(UINT_PTR id);
  BOOL IsWindowVisible();
  // Whether the dialog's window still exists: false once someone else destroyed it, or its
  // display went away (POSIX), and outside DoModal.
  BOOL IsWindow();
  // A message to control `id`. A progress bar takes PBM_SETRANGE32 (wparam..lparam),
  // PBM_SETPOS (wparam) and PBM_SETMARQUEE (wparam TRUE: the length is unknown, it pulses; each
  // such message moves it on). 0 when there is no such control or no window.
  // Windows: a pulsing bar moves by itself, on its own timer; asked to pulse again, it goes on
  // as it was (the message is not passed on, which would start its animation over).
  LRESULT SendDlgItemMessage(int id, UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
  // While a long operation holds the dialog's thread: handles the window-system events that are
  // pending now (repaints, moves, the user's input) and returns at once, so that the window keeps
  // answering. Input goes to OnOK and OnCancel as in the modal loop; the dialog's own timers are
  // not delivered. Windows: its controls' timers are, so that a pulsing bar moves.
  void PumpWaitingMessages();

 protected:
  UINT m_nIDTemplate;

 private:
  // Enter goes to OnOK, Escape and a close request to OnCancel.
  void DeliverInput(int input);
  // How the DoModal under way is to end: the same on every system.
  struct ModalEnd {
    bool ended = false;
    int result = -1;
  };
  struct ModalState;              // each system's: the window and what its loop needs
  ModalState* m_modal = nullptr;  // the state of a DoModal under way
  ModalEnd m_end;
};
