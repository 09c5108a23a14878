#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <string>

#include "platform/framework.h"
#include "platform/strings.h"
#include "platform/ui.h"

namespace {

CWinApp* g_app = nullptr;
WPARAM g_last_message_param = 0;

// The executable's file name without folder and extension.
std::string NameFromExecutable(const char* argv0) {
  std::string path;
  char link[4096];
  const ssize_t n = ::readlink("/proc/self/exe", link, sizeof(link) - 1);
  if (n > 0) {
    path.assign(link, static_cast<std::size_t>(n));
  } else if (argv0 != nullptr) {
    path = argv0;
  }
  const auto slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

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

// Satellite resource libraries do not exist on POSIX: the executable's own resources serve.
BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return static_cast<int>(g_last_message_param); }

// There is no help file to open on POSIX.
void CWinApp::OnHelp() {}

CWinApp* AfxGetApp() { return g_app; }

void AfxRecordLastMessageParam(WPARAM wparam) { g_last_message_param = wparam; }

int AfxWinMain(int argc, char** argv) {
  // Text conversion and the system's error texts follow the user's locale.
  // A locale the machine lacks for one category must not cost the others.
  if (std::setlocale(LC_ALL, "") == nullptr) {
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
  }
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return -1;
  if (app->m_pszAppName == nullptr) {
    CString title;
    app->app_name_storage_ =
        title.LoadString(AFX_IDS_APP_TITLE) ? std::string(title) : NameFromExecutable(argc > 0 ? argv[0] : nullptr);
    app->m_pszAppName = app->app_name_storage_.c_str();
  }
  if (!app->InitApplication() || !app->InitInstance()) return app->ExitInstance();
  // A launcher that kept a main window would run its message loop here; ours never does.
  return app->ExitInstance();
}

int AfxMessageBox(LPCSTR text, UINT /*type*/, UINT /*help_context*/) {
  const CWinApp* app = AfxGetApp();
  const std::string caption = (app != nullptr && app->m_pszAppName != nullptr) ? app->m_pszAppName : "";
  // Showing a box must not disturb the error code a caller is about to report.
  const int saved = errno;
  quorb::CurrentUi().ShowMessageBox(caption, text != nullptr ? text : "");
  errno = saved;
  return IDOK;
}

BOOL CString::LoadString(UINT id) {
  const auto text = quorb::FindResourceString(quorb::OwnResources(), id, quorb::PickStringLanguage());
  if (!text) {
    text_.clear();
    return FALSE;
  }
  text_ = quorb::ToLocaleText(*text);
  return TRUE;
}

CDialog::CDialog(UINT template_id, CDialog* /*parent*/) : m_nIDTemplate(template_id) {}

CDialog::~CDialog() = default;

// No dialog backend exists yet on POSIX, so no window can be created.
int CDialog::DoModal() { return -1; }

BOOL CDialog::OnInitDialog() { return TRUE; }

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::EndDialog(int /*result*/) {}
