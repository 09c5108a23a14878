#include "download/setup_update.h"

#include <cstdio>

#include "download/download_dlg.h"
#include "download/setup_signature.h"
#include "env/folders.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/opened_file.h"
#include "platform/process.h"
#include "platform/update_lock.h"

namespace quorb {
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

// The check of the setup program just written, still held open. POSIX: its appended signature,
// hashed as its bytes arrived. Windows: its Authenticode signature, which the system checks on
// the open file.
SignatureCheck CheckSetupSignature(SetupSignatureStream& stream, const OpenedFile& setup, const SetupSource& source) {
  return VerifyDownloadedSetup(stream, setup, source.publisher, source.roots_pem, source.timestamp_roots_pem);
}

}  // namespace

SetupUpdateOutcome DownloadAndRunSetup(const SetupSource& source, const std::function<bool()>& client_is_current) {
  // Without a temporary folder, or with one too long for the setup path, there is nowhere safe to
  // put the setup program: the update fails before anything is downloaded.
  char temp_dir[MAX_PATH];
  if (!GetTempDir(temp_dir, sizeof(temp_dir))) return {};

  // One update at a time on this machine, so that two setup programs never install over each
  // other. One that ended while this launcher waited may have brought the client up to date.
  bool waited = false;
  const UpdateLock lock(waited);
  if (waited && client_is_current()) return {SetupUpdateResult::kCurrentMeanwhile};

  // Each update downloads into a folder of its own that only this user can enter: nobody else can
  // block the setup file's name, or change the bytes between their check and their start.
  char folder[MAX_PATH];
  if (!CreatePrivateFolder(temp_dir, "KorvimbaleUpdate.", folder)) return {};
  char setup_path[MAX_PATH];
  if (std::snprintf(setup_path, sizeof(setup_path), "%s/KorvimbaleSetup.exe", folder) >=
      static_cast<int>(sizeof(setup_path))) {
    RemoveDirectoryA(folder);
    return {};
  }
  const UpdateFiles update_files(folder, setup_path);

  // Outlives the dialog, whose transfer thread feeds it until the dialog is gone.
  SetupSignatureStream signature;
  CQuorbDownloadDlg dlg(nullptr);
  std::snprintf(dlg.m_szTitle, sizeof(dlg.m_szTitle), "%s", source.title);
  std::snprintf(dlg.m_szUrl, sizeof(dlg.m_szUrl), "%s", source.url);
  std::snprintf(dlg.m_szFilePath, sizeof(dlg.m_szFilePath), "%s", setup_path);
  std::snprintf(dlg.m_szMessage, sizeof(dlg.m_szMessage), "%s", source.message);
  dlg.m_pSetupSignature = &signature;
  dlg.m_nMaxBytes = source.max_bytes;
  // The transfer need not wait for the window and its first tick: its bytes flow meanwhile.
  dlg.BeginDownload();
  if (dlg.DoModal() != IDOK) return {};

  // Downloaded code runs only when its publisher signed it. The bytes were checked as they were
  // written; what starts is that very file, of the size that was checked (POSIX: then cut to the
  // part the signature covers), in a folder only this user can write to.
  auto setup = OpenedFile::OpenProgram(setup_path);
  if (!setup || setup->id() != dlg.m_WrittenFile || setup->size() != signature.size() ||
      CheckSetupSignature(signature, *setup, source) != SignatureCheck::kValid) {
    return {};
  }
  // What starts is what the publisher signed and nothing more. A `#!` script's interpreter reads
  // on to the end of its file, and the appended signature carries bytes that its signer's
  // signature does not cover (unsigned attributes, further certificates): anyone on the way could
  // put lines there that would run as the script's own.
  if (!CutToSignedContent(*setup, signature)) return {};

  STARTUPINFOA startup = ShownStartupInfo();
  ScopedProcess process;
  if (!setup->CreateProcess(setup_path, nullptr, &startup, &process.info)) {
    return {SetupUpdateResult::kCouldNotStart, GetLastError()};
  }
  WaitForSingleObject(process.info.hProcess, INFINITE);
  return {SetupUpdateResult::kRan};
}

}  // namespace quorb
