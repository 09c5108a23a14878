#include "download/setup_update.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "download/download_dlg.h"
#include "download/kept_download.h"
#include "download/setup_signature.h"
#include "env/folders.h"
#include "platform/diagnostic_log.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/framework.h"
#include "platform/opened_file.h"
#include "platform/private_folder.h"
#include "platform/process.h"
#include "platform/update_lock.h"
#include "res/resource.h"

namespace quorb {
namespace {

// A launcher that gives up on an update that shows no progress for this long: its holder may
// have been stopped (Ctrl-Z), or be a program that never lets go.
constexpr auto kNoProgressLimit = std::chrono::seconds(60);
constexpr UINT_PTR kWaitTimer = 1;
constexpr UINT kWaitTimerMs = 100;
// How often a launcher whose setup program runs tells the waiting ones that it still does.
constexpr auto kRunningMarkInterval = std::chrono::seconds(5);
// The name of each update's own folder in the temporary folder, before its random part.
constexpr char kUpdateFolderPrefix[] = "KorvimbaleUpdate.";

// While another launcher of this user's machine downloads or runs a setup program: the download
// dialog (caption, text, a pulsing bar), never silence, until the lock is this launcher's, the
// other update shows no progress for a minute, or the run is asked to end.
class CQuorbWaitDlg : public CDialog {
 public:
  CQuorbWaitDlg(UpdateLock& lock, const SetupSource& source)
      : CDialog(IDD_DOWNLOAD, nullptr), m_lock(lock), m_source(source) {}

  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    SetWindowText(m_source.title);
    SetDlgItemText(IDC_DOWNLOAD_MESSAGE, m_source.message);
    if (SetTimer(kWaitTimer, kWaitTimerMs, nullptr) == 0) CDialog::OnCancel();
    return TRUE;
  }

  void OnTimer(UINT_PTR /*id*/) {
    if (IsWindowVisible()) SendDlgItemMessage(IDC_DOWNLOAD_PROGRESS, PBM_SETMARQUEE, TRUE, 0);
    switch (m_lock.TryTake()) {
      case UpdateLock::Attempt::kTaken:
        KillTimer(kWaitTimer);
        CDialog::OnOK();
        return;
      case UpdateLock::Attempt::kBusy:
        if (m_lock.SinceHolderProgress() < kNoProgressLimit && !StopRequested()) return;
        break;
      case UpdateLock::Attempt::kNoPlace:
      case UpdateLock::Attempt::kRefused:
        break;
    }
    KillTimer(kWaitTimer);
    CDialog::OnCancel();
  }

  // Enter, Escape and a close request do nothing, as in the download dialog.
  void OnOK() override {}
  void OnCancel() override {}

  DECLARE_MESSAGE_MAP()

 private:
  UpdateLock& m_lock;
  const SetupSource& m_source;
};

BEGIN_MESSAGE_MAP(CQuorbWaitDlg, CDialog)
ON_WM_TIMER()
END_MESSAGE_MAP()

// Marks the holder's progress while its setup program runs, which may take long without a byte
// arriving: a waiting launcher must tell a setup that runs from a launcher that was stopped.
class RunningMarks {
 public:
  explicit RunningMarks(UpdateLock& lock) : m_lock(lock) {
    try {
      m_thread = std::thread([this] {
        std::unique_lock guard(m_mutex);
        while (!m_done) {
          m_lock.MarkProgress();
          m_ended.wait_for(guard, kRunningMarkInterval, [this] { return m_done; });
        }
      });
    } catch (const std::system_error&) {
      // Without a thread the waiting launchers see no marks and give up after a minute.
    }
  }
  RunningMarks(const RunningMarks&) = delete;
  RunningMarks& operator=(const RunningMarks&) = delete;
  ~RunningMarks() {
    {
      const std::lock_guard guard(m_mutex);
      m_done = true;
    }
    m_ended.notify_one();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  UpdateLock& m_lock;
  std::mutex m_mutex;
  std::condition_variable m_ended;
  bool m_done = false;  // guarded by m_mutex
  std::thread m_thread;
};

// The check of the setup program just written, still held open. POSIX: its appended signature,
// hashed as its bytes arrived. Windows: its Authenticode signature, which the system checks on
// the open file.
SignatureCheck CheckSetupSignature(SetupSignatureStream& stream, const OpenedFile& setup, const SetupSource& source) {
  return VerifyDownloadedSetup(stream, setup, source.publisher, source.roots_pem, source.timestamp_roots_pem);
}

// Whether the setup program is the very file the parameter file names, when it names one.
bool MatchesExpectedDigest(const SetupSignatureStream& stream, const SetupSource& source) {
  if (source.expected_sha256 == nullptr) return true;
  const bool matches = stream.whole_sha256() && *stream.whole_sha256() == *source.expected_sha256;
  if (!matches) LogStep("setup-signature", "refused", "the setup program's SHA-256 is not SETUPSHA256");
  return matches;
}

}  // namespace

SetupUpdateOutcome DownloadAndRunSetup(const SetupSource& source, const std::function<bool()>& client_is_current) {
  // Only a URL that names the web as its scheme is asked for: libcurl would guess one for any
  // other text ("FALSE", "host/setup.exe"), and the operator meant neither.
  if (!IsWebUrl(source.url)) {
    LogStep("setup", "refused", "QUORBSETUP is not an http:// or https:// URL: %s", source.url);
    return {};
  }
  // Without a temporary folder, or with one too long for the setup path, there is nowhere safe to
  // put the setup program: the update fails before anything is downloaded.
  char temp_dir[MAX_PATH];
  if (!GetTempDir(temp_dir, sizeof(temp_dir))) {
    LogStep("setup", "failed", "no temporary folder (error %lu)", static_cast<unsigned long>(GetLastError()));
    return {};
  }

  // One update at a time on this machine, so that two setup programs never install over each
  // other. One that ended while this launcher waited may have brought the client up to date.
  UpdateLock lock;
  switch (lock.TryTake()) {
    case UpdateLock::Attempt::kTaken:
    case UpdateLock::Attempt::kNoPlace:  // the lock keeps updates apart; it does not guard what runs
      break;
    case UpdateLock::Attempt::kRefused:
      return {};
    case UpdateLock::Attempt::kBusy: {
      CQuorbWaitDlg wait(lock, source);
      if (wait.DoModal() != IDOK) return {};
      if (client_is_current()) return {SetupUpdateResult::kCurrentMeanwhile, 0, {}};
      break;
    }
  }
  if (StopRequested()) return {};
  // A run that was ended outright (killed, a power cut, a logoff) left its folder and its partial
  // setup program; with the lock held, no launcher of this user is using such a folder now.
  if (lock.held()) PrivateFolder::RemoveLeftovers(temp_dir, kUpdateFolderPrefix);

  // Each update downloads into a folder of its own that only this user can enter: nobody else can
  // block the setup file's name, or change the bytes between their check and their start.
  std::optional<PrivateFolder> folder = PrivateFolder::Create(temp_dir, kUpdateFolderPrefix);
  if (!folder) {
    LogStep("setup", "failed", "no private folder in %s (error %lu)", temp_dir,
            static_cast<unsigned long>(GetLastError()));
    return {};
  }
  const std::string setup_path = folder->File("KorvimbaleSetup.exe");
  // What the setup program is told it is: its name in the temporary folder.
  const std::string shown_path = folder->name() + "/KorvimbaleSetup.exe";
  if (setup_path.size() >= MAX_PATH || shown_path.size() >= MAX_PATH) return {};

  // Outlives the dialog, whose transfer thread feeds it until the dialog is gone.
  SetupSignatureStream signature;
  // The checked setup program, which the download's thread sets once every check has passed; it
  // is read here only after EndDownload has joined that thread, and outlives the dialog.
  std::optional<OpenedFile> setup;
  CQuorbDownloadDlg dlg(nullptr);
  std::snprintf(dlg.m_szTitle, sizeof(dlg.m_szTitle), "%s", source.title);
  std::snprintf(dlg.m_szUrl, sizeof(dlg.m_szUrl), "%s", source.url);
  std::snprintf(dlg.m_szFilePath, sizeof(dlg.m_szFilePath), "%s", setup_path.c_str());
  std::snprintf(dlg.m_szMessage, sizeof(dlg.m_szMessage), "%s", source.message);
  dlg.m_setupSignature = &signature;
  dlg.m_maxBytes = source.max_bytes;
  if (lock.held()) dlg.m_updateLock = &lock;
  // The bytes of a cut download of this very URL move into this update's folder, to be continued;
  // whatever else was kept goes.
  dlg.m_resume = TakeKeptDownload(source.url, source.max_bytes, setup_path.c_str());
  // Downloaded code runs only when its publisher signed it. The bytes were checked as they were
  // written; what starts is that very file, of the size that was checked (POSIX: then cut to the
  // part the signature covers), in a folder only this user can write to. The check is done while
  // the dialog still says that the update is under way: on Windows it may wait for revocation
  // lists.
  dlg.m_checkDownload = [&] {
    setup = OpenedFile::OpenProgram(setup_path.c_str());
    if (!setup || setup->id() != dlg.m_writtenFile || setup->size() != signature.size()) {
      LogStep("setup", "failed", "the setup file is not the one that was written");
      setup.reset();
      return false;
    }
    if (const SignatureCheck check = CheckSetupSignature(signature, *setup, source); check != SignatureCheck::kValid) {
      LogStep("setup-signature", "refused", "%s", DescribeSignatureCheck(check));
      setup.reset();
      return false;
    }
    LogStep("setup-signature", "accepted", "%s", DescribeSignatureCheck(SignatureCheck::kValid));
    // An older program that the publisher once signed verifies too: the parameter file's word on
    // which one may run decides.
    if (!MatchesExpectedDigest(signature, source)) {
      setup.reset();
      return false;
    }
    return true;
  };
  // The transfer need not wait for the window and its first tick: its bytes flow meanwhile.
  dlg.BeginDownload();
  const int shown = dlg.DoModal();
  // However the dialog ended (a lost display included), the transfer and the check have stopped
  // once this returns; a cut download's bytes leave the folder, which goes, for the next run.
  dlg.EndDownload();
  if (dlg.m_cut) KeepCutDownload(source.url, *dlg.m_cut, setup_path.c_str());
  if (shown != IDOK || !setup || StopRequested()) return {};
  // What starts is what the publisher signed and nothing more. A `#!` script's interpreter reads
  // on to the end of its file, and the appended signature carries bytes that its signer's
  // signature does not cover (unsigned attributes, further certificates): anyone on the way could
  // put lines there that would run as the script's own.
  if (!CutToSignedContent(*setup, signature)) return {};
  if (StopRequested()) return {};

  STARTUPINFOA startup = ShownStartupInfo();
  ScopedProcess process;
  if (!setup->CreateProcess(shown_path.c_str(), nullptr, &startup, &process.info)) {
    LogStep("setup", "failed", "cannot start the setup program (error %lu)",
            static_cast<unsigned long>(GetLastError()));
    return {SetupUpdateResult::kCouldNotStart, GetLastError(), shown_path};
  }
  {
    // A setup program that runs is waited for, whatever the run is asked meanwhile: its folder
    // goes only once it has ended.
    const RunningMarks marks(lock);
    WaitForSingleObject(process.info.hProcess, INFINITE);
  }
  // Asked to end while the setup ran: the run ends as a cut download would.
  if (StopRequested()) return {};
  LogStep("setup", "ran", "%s", source.url);
  return {SetupUpdateResult::kRan, 0, {}};
}

}  // namespace quorb
