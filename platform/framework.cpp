// The parts of the framework that are the same on every system: message maps and their
// dispatch, the one application object, its name and its run, the exit code rule, and what a
// dialog does whatever its window is. Each system's framework.cpp holds only what differs.
#include "platform/framework.h"

#include <string>

namespace quorb {
namespace {

CWinApp* g_app = nullptr;
WPARAM g_last_message_param = 0;

// The file name of the executable at `path` without folder and extension; either system's
// separator ends a folder.
std::string NameFromExecutable(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace

void RecordLastMessageParam(WPARAM wparam) { g_last_message_param = wparam; }

}  // namespace quorb

bool CCmdTarget::Dispatch(UINT message, UINT id, WPARAM wparam) {
  for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
       map = map->base_map != nullptr ? map->base_map() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* entry = map->entries; entry->handler != nullptr; ++entry) {
      if (entry->message == message && (message != WM_COMMAND || entry->id == id)) {
        entry->handler(this, wparam);
        return true;
      }
    }
  }
  return false;
}

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY kEntries[] = {{0, 0, nullptr}};
  static const AFX_MSGMAP kMap = {nullptr, kEntries};
  return &kMap;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCSTR app_name) {
  if (app_name != nullptr) {
    m_appNameStorage = app_name;
    m_pszAppName = m_appNameStorage.c_str();
  }
  quorb::g_app = this;
}

CWinApp::~CWinApp() {
  if (quorb::g_app == this) quorb::g_app = nullptr;
}

BOOL CWinApp::InitApplication() { return TRUE; }

// The launcher ships no help file.
void CWinApp::OnHelp() {}

int CWinApp::Run(const std::string& executable) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return -1;
  if (app->m_pszAppName == nullptr) {
    CString title;
    app->m_appNameStorage =
        title.LoadString(AFX_IDS_APP_TITLE) ? std::string(title) : quorb::NameFromExecutable(executable);
    app->m_pszAppName = app->m_appNameStorage.c_str();
  }
  if (!app->InitApplication() || !app->InitInstance()) return app->ExitInstance();
  // A launcher that kept a main window would run its message loop here; ours never does.
  return app->ExitInstance();
}

// The process ends with the parameter of the last message a modal loop retrieved: 0 when none
// ran, the timer's id after the download dialog's.
int CWinApp::ExitInstance() { return static_cast<int>(quorb::g_last_message_param); }

CWinApp* AfxGetApp() { return quorb::g_app; }

CDialog::CDialog(UINT template_id, CDialog* /*parent*/) : m_nIDTemplate(template_id) {}

CDialog::~CDialog() = default;

BOOL CDialog::OnInitDialog() { return TRUE; }

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::EndDialog(int result) {
  if (m_modal == nullptr) return;
  m_end.ended = true;
  m_end.result = result;
}
