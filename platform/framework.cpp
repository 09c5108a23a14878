// The parts of the framework that are the same on every system: message maps and their
// dispatch, the one application object, and the exit code rule.
#include "platform/framework.h"

namespace {

CWinApp* g_app = nullptr;
WPARAM g_last_message_param = 0;

}  // namespace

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
    app_name_storage_ = app_name;
    m_pszAppName = app_name_storage_.c_str();
  }
  g_app = this;
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitApplication() { return TRUE; }

// The process ends with the parameter of the last message a modal loop retrieved: 0 when none
// ran, the timer's id after the download dialog's.
int CWinApp::ExitInstance() { return static_cast<int>(g_last_message_param); }

CWinApp* AfxGetApp() { return g_app; }

void AfxRecordLastMessageParam(WPARAM wparam) { g_last_message_param = wparam; }
