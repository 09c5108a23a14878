#include "app/launcher_app.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/build_settings.h"
#include "download/download_dlg.h"
#include "download/setup_signature.h"
#include "download/setup_update.h"
#include "env/folders.h"
#include "env/version_check.h"
#include "params/accepted_serial.h"
#include "params/signed_params.h"
#include "platform/diagnostic_log.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/formats/profile_text.h"
#include "platform/opened_file.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "res/resource.h"

namespace quorb {
namespace {

constexpr char kClientKey[] = "Software\\Ardenvolke\\Korvimbale";
constexpr char kDownloadFailedText[] = "Can not get download information";
// A parameter file is a few hundred bytes; a server that sends more than this is not sending one.
constexpr std::uint64_t kMaxParamFileBytes = 1u << 20;

enum class ExePath { kRead, kMissing, kTooLong };

// Reads "EXEPATH" into `path` (MAX_PATH bytes), from the first registry view that has it (a
// 32-bit installer registers the client in the 32-bit view). Its type is not examined, but the
// text must end within the buffer: a value that does not fit is reported, never cut, and never
// passed over for another view's.
ExePath ReadExePath(char* path) {
  for (const DWORD view : quorb::kMachineRegistryViews) {
    path[0] = '\0';
    DWORD size = MAX_PATH;
    DWORD type = 0;
    if (ReadRegistryValue(HKEY_LOCAL_MACHINE, kClientKey, "EXEPATH", &type, reinterpret_cast<BYTE*>(path), &size,
                          view)) {
      if (std::memchr(path, '\0', size) != nullptr) return ExePath::kRead;
      if (size < MAX_PATH) {
        path[size] = '\0';  // data stored without its NUL
        return ExePath::kRead;
      }
    }
    const bool too_long = size > MAX_PATH || path[0] != '\0';
    path[0] = '\0';
    if (too_long) return ExePath::kTooLong;
  }
  return ExePath::kMissing;
}

// A temporary file of this run's, removed with this object: the parameter file and its signature
// wait there until they have been checked.
class ScopedTempFile {
 public:
  ScopedTempFile(const char* temp_dir, const char* prefix) {
    if (GetTempFileNameA(temp_dir, prefix, 0, m_path) == 0) m_path[0] = '\0';
  }
  ScopedTempFile(const ScopedTempFile&) = delete;
  ScopedTempFile& operator=(const ScopedTempFile&) = delete;
  ~ScopedTempFile() {
    if (m_path[0] != '\0') DeleteFileA(m_path);
  }
  [[nodiscard]] bool made() const { return m_path[0] != '\0'; }
  [[nodiscard]] const char* path() const { return m_path; }

 private:
  char m_path[MAX_PATH];
};

// The whole of a file this run downloaded, when it is at most `max_bytes`.
std::optional<std::string> ReadDownloaded(const char* path, std::uint64_t max_bytes) {
  auto file = quorb::OpenedFile::OpenProgram(path);
  if (!file || file->size() > max_bytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(file->size()), '\0');
  if (!bytes.empty() && !file->ReadAt(0, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

// A body in which the profile reader finds no [PARAM] section is no parameter file (a captive
// portal's page, an error page sent with 200): with it, every parameter would take its default.
bool IsParamFile(const std::string& text) {
  if (quorb::HasProfileSection(text, "PARAM")) return true;
  quorb::LogStep("params", "refused", "no [PARAM] section in the %llu bytes received: not a parameter file",
                 static_cast<unsigned long long>(text.size()));
  return false;
}

// Where this user's launcher keeps the highest serial of a parameter file it accepted: in the
// user's local application data (POSIX: the prefix), never in the machine's folders, which other
// users' launchers share.
bool AcceptedSerialPath(char* path) {
  char folder[MAX_PATH];
  quorb::GetLocalAppDataDir(folder);
  if (folder[0] == '\0') return false;
  char own[MAX_PATH];
  if (std::snprintf(own, sizeof(own), "%s\\QuorbLauncher", folder) >= static_cast<int>(sizeof(own)) ||
      std::snprintf(path, MAX_PATH, "%s\\ParamSerial.ini", own) >= MAX_PATH) {
    return false;
  }
  CreateDirectoryA(own, nullptr);  // normally there from an earlier run
  return true;
}

// Fetches the parameter file into `body` and its signature beside it, and gives the file's text
// only once the signature holds, it is a parameter file, it has not expired and its serial is not
// below one accepted before (which it then becomes). Nothing, with the cause logged, otherwise.
std::optional<std::string> FetchSignedParamFile(CQuorbDownloadDlg& dlg, const char* temp_dir,
                                                const ScopedTempFile& body,
                                                std::optional<std::array<std::uint8_t, 32>>& setup_sha256) {
  // OpenSSL's first use runs beside the downloads.
  quorb::DetachedSignatureCheck signature_check(quorb_trust_anchors_pem);
  char store[MAX_PATH];
  if (!AcceptedSerialPath(store)) {
    quorb::LogStep("params", "failed", "no local application data folder");
    return std::nullopt;
  }
  const ScopedTempFile signature(temp_dir, "Qrs");
  if (!signature.made()) {
    quorb::LogStep("params", "failed", "no temporary file in %s", temp_dir);
    return std::nullopt;
  }
  // The signature downloads beside the file, on a thread of its own (or after it, when no thread
  // can be had). Declared after the temporary files: its transfer has ended before they go.
  CQuorbDownloadDlg signature_dlg(nullptr);
  std::snprintf(signature_dlg.m_szUrl, sizeof(signature_dlg.m_szUrl), "%s.sig", kParamFileUrl);
  std::snprintf(signature_dlg.m_szFilePath, sizeof(signature_dlg.m_szFilePath), "%s", signature.path());
  signature_dlg.m_maxBytes = quorb::kMaxSignatureSize;
  signature_dlg.BeginDownload();
  std::snprintf(dlg.m_szUrl, sizeof(dlg.m_szUrl), "%s", kParamFileUrl);
  std::snprintf(dlg.m_szFilePath, sizeof(dlg.m_szFilePath), "%s", body.path());
  dlg.m_maxBytes = kMaxParamFileBytes;
  if (!dlg.DownloadToFile()) return std::nullopt;
  if (!signature_dlg.DownloadToFile()) {
    quorb::LogStep("params-signature", "refused", "no signature could be fetched from %s", signature_dlg.m_szUrl);
    return std::nullopt;
  }
  const auto text = ReadDownloaded(body.path(), kMaxParamFileBytes);
  const auto der = ReadDownloaded(signature.path(), quorb::kMaxSignatureSize);
  if (!text || !der) {
    quorb::LogStep("params", "failed", "the downloaded files cannot be read back");
    return std::nullopt;
  }
  const quorb::SignatureCheck check = signature_check.Verify(
      {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()},
      {reinterpret_cast<const std::uint8_t*>(der->data()), der->size()}, kSetupPublisher, quorb_timestamp_anchors_pem);
  if (check != quorb::SignatureCheck::kValid) {
    quorb::LogStep("params-signature", "refused", "%s", quorb::DescribeSignatureCheck(check));
    return std::nullopt;
  }
  quorb::LogStep("params-signature", "accepted", "%s", quorb::DescribeSignatureCheck(check));
  if (!IsParamFile(*text)) return std::nullopt;
  // The record is read before the verdict: an unreadable one refuses every file.
  const quorb::AcceptedSerial accepted = quorb::ReadAcceptedSerial(store);
  if (accepted.state == quorb::SerialRecordState::kUnreadable) {
    quorb::LogStep("params-signed", "refused", "the record of accepted serials cannot be read: %s", store);
    return std::nullopt;
  }
  const quorb::SignedAcceptance acceptance = quorb::AcceptSignedParams(*text, quorb::CurrentTime(), accepted.serial);
  const quorb::SignedParams& signed_params = acceptance.params;
  switch (acceptance.verdict) {
    case quorb::SignedVerdict::kAccepted:
      break;
    case quorb::SignedVerdict::kMalformed:
      quorb::LogStep("params-signed", "refused", "no [SIGNED] section with a valid SERIAL and EXPIRES");
      return std::nullopt;
    case quorb::SignedVerdict::kExpired:
      quorb::LogStep("params-signed", "refused", "expired (serial %llu)",
                     static_cast<unsigned long long>(signed_params.serial));
      return std::nullopt;
    case quorb::SignedVerdict::kBelowAccepted:
      quorb::LogStep("params-signed", "refused", "serial %llu is below %llu, accepted before",
                     static_cast<unsigned long long>(signed_params.serial),
                     static_cast<unsigned long long>(accepted.serial));
      return std::nullopt;
  }
  // Compared again under the record's lock: another launcher of this user may have accepted a
  // newer file since the record was read.
  const quorb::SerialUpdate update = quorb::RecordAcceptedSerial(store, signed_params.serial);
  switch (update.outcome) {
    case quorb::SerialRecording::kRecorded:
      break;
    case quorb::SerialRecording::kNotWritten:
      quorb::LogStep("params-signed", "warning", "serial %llu could not be recorded in %s",
                     static_cast<unsigned long long>(signed_params.serial), store);
      break;
    case quorb::SerialRecording::kBelowRecord:
      quorb::LogStep("params-signed", "refused", "serial %llu is below %llu, accepted before",
                     static_cast<unsigned long long>(signed_params.serial),
                     static_cast<unsigned long long>(update.recorded));
      return std::nullopt;
    case quorb::SerialRecording::kUnreadable:
      quorb::LogStep("params-signed", "refused", "the record of accepted serials cannot be read: %s", store);
      return std::nullopt;
    case quorb::SerialRecording::kLockRefused:
      quorb::LogStep("params-signed", "refused",
                     "the lock of the record of accepted serials is not this user's: %s.lock", store);
      return std::nullopt;
    case quorb::SerialRecording::kBusy:
      quorb::LogStep("params-signed", "refused", "the record of accepted serials stayed locked by another launcher: %s",
                     store);
      return std::nullopt;
  }
  quorb::LogStep("params-signed", "accepted", "serial %llu", static_cast<unsigned long long>(signed_params.serial));
  setup_sha256 = signed_params.setup_sha256;
  return text;
}

// Fetches the parameter file into this user's temporary file `body`, reads `param` from that copy,
// and only then copies its bytes into the shared `param_path`. On Windows the client folder's
// file is one that every user of the machine may write: another could change it at any moment, so
// it is never read, and never held open while the body downloads (a second launcher, or any
// program, may hold it meanwhile). A copy that fails is logged, and the run goes on with the
// copy's parameters. False, with the cause logged and `param_path` as it was, when the file
// cannot be had, is refused, or is not a parameter file.
bool FetchParamFile(CQuorbDownloadDlg& dlg, const char* param_path, LauncherParam& param,
                    std::optional<std::array<std::uint8_t, 32>>& setup_sha256) {
  char temp_dir[MAX_PATH];
  if (!GetTempDir(temp_dir, sizeof(temp_dir))) {
    quorb::LogStep("params", "failed", "no temporary folder");
    return false;
  }
  const ScopedTempFile body(temp_dir, "Qrp");
  if (!body.made()) {
    quorb::LogStep("params", "failed", "no temporary file in %s", temp_dir);
    return false;
  }
  std::optional<std::string> text;
  if (kParamsSigned) {
    text = FetchSignedParamFile(dlg, temp_dir, body, setup_sha256);
  } else {
    std::snprintf(dlg.m_szUrl, sizeof(dlg.m_szUrl), "%s", kParamFileUrl);
    std::snprintf(dlg.m_szFilePath, sizeof(dlg.m_szFilePath), "%s", body.path());
    dlg.m_maxBytes = kMaxParamFileBytes;
    if (!dlg.DownloadToFile()) return false;
    text = ReadDownloaded(body.path(), kMaxParamFileBytes);
    if (!text) quorb::LogStep("params", "failed", "the downloaded file cannot be read back: %s", body.path());
    if (text && !IsParamFile(*text)) text.reset();
  }
  if (!text) return false;
  // The profile reader reads by path, so the copy must still hold the bytes that were checked
  // once it has been read.
  ReadLauncherParams(body.path(), param);
  const auto read_again = ReadDownloaded(body.path(), kMaxParamFileBytes);
  if (!read_again || *read_again != *text) {
    quorb::LogStep("params", "refused", "the downloaded copy changed while it was read: %s", body.path());
    return false;
  }
  if (!quorb::WriteDocumentFile(param_path, text->data(), text->size())) {
    quorb::LogStep("params", "warning", "%s could not be written (error %lu); going on with the downloaded copy",
                   param_path, static_cast<unsigned long>(GetLastError()));
  }
  return true;
}

}  // namespace
}  // namespace quorb

CLauncherApp::CLauncherApp() : CWinApp(nullptr) {}

CLauncherApp::~CLauncherApp() = default;

BEGIN_MESSAGE_MAP(CLauncherApp, CWinApp)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

BOOL CLauncherApp::InitInstance() {
  CWinApp::InitInstance();
  if (FetchLaunchParams()) LaunchOrUpdate();
  return FALSE;
}

int CLauncherApp::FetchLaunchParams() {
  char program_files[MAX_PATH];
  GetProgramFilesDir(program_files);
  char client_folder[MAX_PATH];
  char param_path[MAX_PATH];
  // Without a Program Files folder the path would begin at the root of the file system, and a
  // path that does not fit would be cut: neither may receive a download.
  const bool placed = program_files[0] != '\0' &&
                      std::snprintf(client_folder, sizeof(client_folder), "%s\\Korvimbale", program_files) <
                          static_cast<int>(sizeof(client_folder)) &&
                      std::snprintf(param_path, sizeof(param_path), "%s\\LauncherParam.ini", client_folder) <
                          static_cast<int>(sizeof(param_path));
  if (placed) CreateDirectoryA(client_folder, nullptr);

  CQuorbDownloadDlg dlg(nullptr);
  bool fetched = false;
  if (!placed) {
    quorb::LogStep("params", "failed", "no Program Files folder, or its path is too long");
  } else {
    fetched = quorb::FetchParamFile(dlg, param_path, m_LauncherParam, m_setupSha256);
  }
  if (!fetched) {
    AfxMessageBox(quorb::kDownloadFailedText, MB_OK, 0);
    return 0;
  }
  quorb::LogStep("params", "read", "QUORBVERSION %s, QUORBSETUP %s", m_LauncherParam.m_szQuorbVersion,
                 m_LauncherParam.m_szQuorbSetup);
  return 1;
}

void CLauncherApp::LaunchOrUpdate() {
  if (IsClientCurrent() && StartClient()) return;
  if (RunSetupUpdate()) {
    StartClient();
    return;
  }
  CString text;
  quorb::LogStep("update", "failed", "string 101 shown");
  text.LoadString(IDS_UPDATE_FAILED);
  AfxMessageBox(text, MB_OK, 0);
}

int CLauncherApp::RunSetupUpdate() {
  CString message;
  message.LoadString(IDS_DOWNLOADING);
  quorb::SetupSource source;
  source.title = m_LauncherParam.m_szTitle;
  source.message = message.GetString();
  source.url = m_LauncherParam.m_szQuorbSetup;
  source.publisher = kSetupPublisher;
  source.roots_pem = quorb_trust_anchors_pem;
  source.timestamp_roots_pem = quorb_timestamp_anchors_pem;
  source.max_bytes = kMaxSetupBytes;
  if (m_setupSha256) source.expected_sha256 = &*m_setupSha256;
  const quorb::SetupUpdateOutcome outcome = quorb::DownloadAndRunSetup(source, [this] { return IsClientCurrent(); });
  switch (outcome.result) {
    case quorb::SetupUpdateResult::kRan:
    case quorb::SetupUpdateResult::kCurrentMeanwhile:
      return 1;
    case quorb::SetupUpdateResult::kCouldNotStart:
      quorb::ShowSystemErrorMessage(outcome.error, outcome.program.c_str());
      return 0;
    case quorb::SetupUpdateResult::kNotRun:
      break;
  }
  return 0;
}

bool CLauncherApp::IsClientCurrent() {
  char exe_path[MAX_PATH];
  quorb::ReadExePath(exe_path);
  // IsUpdateNeeded cuts the text it is given in place ("1,2,0,1" reads as "1" after it). The
  // check after waiting for another launcher's update must see the required version whole, or
  // an outdated client passes as current: each check gets a copy of the record's.
  char required[sizeof(m_LauncherParam.m_szQuorbVersion)];
  std::memcpy(required, m_LauncherParam.m_szQuorbVersion, sizeof(required));
  return !IsUpdateNeeded(exe_path, required);
}

int CLauncherApp::StartClient() {
  char exe_path[MAX_PATH];
  if (quorb::ReadExePath(exe_path) == quorb::ExePath::kTooLong) {
    quorb::ShowSystemErrorMessage(quorb::kErrorPathTooLong);
    return 0;
  }
  // The client's arguments are exactly the program and the hand-off file, whatever blanks
  // either path holds.
  char command_line[MAX_PATH] = "";
  char handoff_path[MAX_PATH] = "";
  if (!quorb::AppendCommandLineArgument(command_line, sizeof(command_line), exe_path)) {
    quorb::ShowSystemErrorMessage(quorb::kErrorPathTooLong, exe_path);
    return 0;
  }
  if (!WriteHandoffFile(command_line, handoff_path)) {
    quorb::LogStep("client", "failed", "no hand-off file (error %lu)", static_cast<unsigned long>(GetLastError()));
    quorb::ShowSystemErrorMessage(GetLastError(), exe_path);
    return 0;
  }

  STARTUPINFOA startup = quorb::ShownStartupInfo();
  // The client runs on by itself; the launcher keeps no link to it.
  quorb::ScopedProcess process;
  if (CreateProcessA(exe_path, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process.info)) {
    quorb::LogStep("client", "started", "%s", exe_path);
    return 1;
  }
  const DWORD error = GetLastError();
  quorb::LogStep("client", "failed", "%s cannot be started (error %lu)", exe_path, static_cast<unsigned long>(error));
  // No client will ever read this hand-off file, and it holds every parameter: it is ours to remove.
  DeleteFileA(handoff_path);
  quorb::ShowSystemErrorMessage(error, exe_path);
  return 0;
}

bool CLauncherApp::WriteHandoffFile(char* command_line, char* handoff_path) {
  char temp_dir[MAX_PATH];
  if (!GetTempDir(temp_dir, sizeof(temp_dir))) return false;  // with its reason
  if (GetTempFileNameA(temp_dir, "Qrb", 0, handoff_path) == 0) return false;

  char default_dir[MAX_PATH];
  char extended[MAX_PATH];
  std::memcpy(extended, command_line, std::strlen(command_line) + 1);
  if (!quorb::AppendCommandLineArgument(extended, sizeof(extended), handoff_path) ||
      !ExpandDirTemplate(m_LauncherParam.m_szDefaultDir, default_dir)) {
    // The file would never reach the client; it is ours to remove.
    DeleteFileA(handoff_path);
    SetLastError(quorb::kErrorPathTooLong);
    return false;
  }
  if (!quorb::WriteHandoffKeys(m_LauncherParam, default_dir, handoff_path)) {
    DeleteFileA(handoff_path);
    SetLastError(quorb::kErrorInvalidData);
    return false;
  }
  std::memcpy(command_line, extended, std::strlen(extended) + 1);
  return true;
}

namespace quorb {

void ShowSystemErrorMessage(DWORD code, const char* program) {
  // The system's texts name their subject by inserts ("%1 is not a valid Win32 application."):
  // the first is the program concerned; any other is left empty, so that no text can read an
  // argument that is not there. (The buffer is zeros, an empty text in either width.)
  static const char kNoInsert[4] = {};
  DWORD_PTR inserts[99];
  for (DWORD_PTR& insert : inserts) insert = reinterpret_cast<DWORD_PTR>(kNoInsert);
  if (program != nullptr) inserts[0] = reinterpret_cast<DWORD_PTR>(program);
  char* raw = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, code,
      LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&raw), 0, reinterpret_cast<va_list*>(inserts));
  const std::unique_ptr<char, decltype(&LocalFree)> text(raw, LocalFree);
  if (length == 0 || !text) {
    char fallback[32];
    std::snprintf(fallback, sizeof(fallback), "Error %lu", static_cast<unsigned long>(code));
    AfxMessageBox(fallback, MB_OK, 0);
    return;
  }
  AfxMessageBox(text.get(), MB_OK, 0);
}

}  // namespace quorb
