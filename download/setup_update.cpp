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
#include "res/resource.h"

int CLauncherApp::RunSetupUpdate() {
  // Without a temporary folder, or with one too long for the setup path, there is nowhere safe to
  // put the setup program: the update fails before anything is downloaded.
  char temp_dir[MAX_PATH];
  if (!GetTempDir(temp_dir, sizeof(temp_dir))) return 0;
  char setup_path[MAX_PATH];
  if (std::snprintf(setup_path, sizeof(setup_path), "%sKorvimbaleSetup.exe", temp_dir) >=
      static_cast<int>(sizeof(setup_path))) {
    return 0;
  }

  CQuorbDownloadDlg dlg(nullptr);
  std::snprintf(dlg.m_szTitle, sizeof(dlg.m_szTitle), "%s", m_LauncherParam.m_szTitle);
  std::snprintf(dlg.m_szUrl, sizeof(dlg.m_szUrl), "%s", m_LauncherParam.m_szQuorbSetup);
  std::snprintf(dlg.m_szFilePath, sizeof(dlg.m_szFilePath), "%s", setup_path);
  quorb::SetupSignatureStream signature;
  dlg.m_pSetupSignature = &signature;
  CString message;
  message.LoadString(IDS_DOWNLOADING);
  std::snprintf(dlg.m_szMessage, sizeof(dlg.m_szMessage), "%s", message.GetString());
  if (dlg.DoModal() != IDOK) return 0;

  // Downloaded code runs only when its publisher signed it. The bytes were checked as they were
  // written; what starts is that very file, held open from here on, of the size that was checked,
  // and only this user may write to it.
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
  DeleteFileA(setup_path);
  return 1;
}
