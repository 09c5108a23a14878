// The launcher: one application object whose start-up runs the whole sequence. Fetch the launch
// parameters, find the installed client and its version, then start it, or update it through
// its setup program first and start it then.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "params/launcher_param.h"
#include "platform/framework.h"
#include "platform/win_types.h"

class CLauncherApp : public CWinApp {
 public:
  CLauncherApp();
  ~CLauncherApp() override;

  // Runs the sequence and returns FALSE, so the process ends when it is done.
  BOOL InitInstance() override;

  // Downloads the parameter file into a temporary file of this user's, reads m_LauncherParam from
  // that copy, then copies its bytes into LauncherParam.ini in the client folder under Program
  // Files (a copy that fails is logged, and the run goes on). 1 on success; 0 after "Can not get
  // download information" was shown, LauncherParam.ini as it was: the file could not be had, or
  // holds no [PARAM] section. Built with a signed parameter file (kParamsSigned): "kt.ini.sig" is
  // fetched beside it, and the file counts only when its signature holds under the setup
  // program's roots, publisher and signer policy, its [SIGNED] EXPIRES is later than now and its
  // SERIAL is at least the highest this user's launcher accepted before (which it then becomes; a
  // record of it that exists but does not read refuses every file).
  int FetchLaunchParams();

  // Starts a current client, or updates it first; shows string 101 when the update fails.
  void LaunchOrUpdate();

  // Starts the client that "EXEPATH" names, with a new hand-off file. 1 once its process
  // exists; 0 after the system's text for the failure was shown, with the hand-off file removed.
  int StartClient();

  // Creates the hand-off file, fills it from m_LauncherParam, stores its path in `handoff_path`
  // (MAX_PATH bytes) and appends it to `command_line` (MAX_PATH bytes) as the client's one
  // argument after the program (see quorb::AppendCommandLineArgument). False, with the reason in
  // GetLastError, `command_line` as it was and no file left behind, when no temporary file can be
  // had, when the command line or the expanded default folder would not fit (the client is never
  // given a cut path), or when a value holds a line break (it would become a line of its own).
  [[nodiscard]] bool WriteHandoffFile(char* command_line, char* handoff_path);

  // Downloads, verifies, runs and deletes the client's setup program. 1 when it ran and ended.
  int RunSetupUpdate();

  LauncherParam m_LauncherParam{};

  DECLARE_MESSAGE_MAP()

 private:
  // The installed client, as "EXEPATH" names it now, meets the required version. Leaves the
  // record's required version as it was, so it may be asked again.
  [[nodiscard]] bool IsClientCurrent();

  // The SHA-256 that the signed parameter file's SETUPSHA256 gives the one setup program that
  // may run; nothing when it gives none.
  std::optional<std::array<std::uint8_t, 32>> m_setupSha256;
};

namespace quorb {

// Shows the system's text for `code` in a message box (a plain "Error N" when it has none), with
// `program` (may be null) for the text's first insert, the program that it is about.
void ShowSystemErrorMessage(DWORD code, const char* program = nullptr);

}  // namespace quorb
