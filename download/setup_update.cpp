#include <cstdio>

#include "app/build_settings.h"
#include "app/launcher_app.h"
#include "download/download_dlg.h"
#include "download/setup_signature.h"
#include "env/folders.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/opened_file.h"
#include "platform/process.h"
#include "platform/update_lock.h"
#include "res/resource.h"

namespace {

// The update's own folder and the setup file in it, removed when the update ends, whatever its
// outcome: a refused, cut or failed download leaves nothing behind. (A setup program that still
// holds the file open may keep it; that is not looked at.)
class UpdateFiles {
 public:
  UpdateFiles(const char* folder, const char* setup) : folder_(folder), setup_(setup) {}
  UpdateFiles(const UpdateFiles&) = delete;
  UpdateFiles& operator=(const UpdateFiles&) = delete;
  ~UpdateFiles() {
    DeleteFileA(setup_);
    RemoveDirectoryA(folder_);
  }

 private:
  const char* folder_;
  const char* setup_;
};

}  // namespace

int CLauncherApp::RunSetupUpdate() {
  // Without a temporary folder, or with one too long for the setup path, there is nowhere safe to
  // put the setup program: the update fails before anything is downloaded.
  char temp_dir[MAX_PATH];
  if (!GetTempDir(temp_dir, sizeof(temp_dir))) return 0;

  // One update at a time on this machine, so that two setup programs never install over each
  // other. One that ended while this launcher waited may have brought the client up to date.
  bool waited = false;
  const quorb::UpdateLock lock(waited);
  if (waited && IsClientCurrent()) return 1;

  // Each update downloads into a folder of its own that only this user can enter: nobody else can
  // block the setup file's name, or change the bytes between their check and their start.
  char folder[MAX_PATH];
  if (!quorb::CreatePrivateFolder(temp_dir, "KorvimbaleUpdate.", folder)) return 0;
  char setup_path[MAX_PATH];
  if (std::snprintf(setup_path, sizeof(setup_path), "%s/KorvimbaleSetup.exe", folder) >=
      static_cast<int>(sizeof(setup_path))) {
    RemoveDirectoryA(folder);
    return 0;
  }
  const UpdateFiles update_files(folder, setup_path);

  CQuorbDownloadDlg dlg(nullptr);
  std::snprintf(dlg.m_szTitle, sizeof(dlg.m_szTitle), "%s", m_LauncherParam.m_szTitle);
  std::snprintf(dlg.m_szUrl, sizeof(dlg.m_szUrl), "%s", m_LauncherParam.m_szQuorbSetup);
  std::snprintf(dlg.m_szFilePath, sizeof(dlg.m_szFilePath), "%s", setup_path);
  quorb::SetupSignatureStream signature;
  dlg.m_pSetupSignature = &signature;
  dlg.m_nMaxBytes = kMaxSetupBytes;
  CString message;
  message.LoadString(IDS_DOWNLOADING);
  std::snprintf(dlg.m_szMessage, sizeof(dlg.m_szMessage), "%s", message.GetString());
  if (dlg.DoModal() != IDOK) return 0;

  // Downloaded code runs only when its publisher signed it. The bytes were checked as they were
  // written; what starts is that very file, of the size that was checked, in a folder only this
  // user can write to.
  const auto setup = quorb::OpenedFile::OpenProgram(setup_path);
  if (!setup || setup->id() != dlg.m_WrittenFile || setup->size() != signature.size() ||
      signature.Finish(kSetupPublisher, quorb_trust_anchors_pem) != quorb::SignatureCheck::kValid) {
    return 0;
  }

  STARTUPINFOA startup = ShownStartupInfo();
  PROCESS_INFORMATION process{};
  if (!setup->CreateProcess(setup_path, nullptr, &startup, &process)) {
    ShowSystemErrorMessage(GetLastError());
    return 0;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 1;
}
