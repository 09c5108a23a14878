// The Windows launcher, run as a user would run it, under wine64 and Xvfb: in a fresh wine prefix
// of its own (copied from one prepared once), against a real HTTP server on loopback, with the
// scripted user (a Windows program in the same prefix and display) reading every message box and
// dialog and pressing OK on the boxes, and the recording client as the Korvimbale client.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/http_server.h"

namespace quorb::testing {

inline constexpr char kParamPath[] = "/dorvel/kt/kt.ini";
inline constexpr char kSetupPath[] = "/setup/KorvimbaleSetup.exe";

// What the Windows build made for these tests, and where wine is.
struct WineConfig {
  int port = 0;
  std::string launcher, client, old_client, unstartable_client, scripted_user, setups, publisher;
  std::string file_holder;  // holds a file open, sharing it with nobody
  // The same launcher built without timestamp roots; its installer, signed; the test certificates
  // (RSA); the Windows build; its version.
  std::string launcher_without_timestamps, package, pki, build, version;
  // The same launcher built to take only a signed parameter file (kt.ini.sig).
  std::string launcher_signed_params;
  std::string template_prefix;  // $QUORB_WINE_TEMPLATE
  std::string wine64, wineserver;
  std::string screenshots;  // $QUORB_WINE_SCREENSHOTS; empty: none are taken
};
const WineConfig& Config();

// A window that the scripted user saw: a message box or the download dialog.
struct SeenWindow {
  std::string kind;  // "box" or "dialog"
  std::string caption;
  std::string text;  // the texts of its Static children, joined by "\n"
  bool operator==(const SeenWindow&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SeenWindow& window);

// A program running beside the test, its output in a file.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& output);
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();
  // Its exit code once it ends within `seconds`; nothing (and it is killed) otherwise.
  std::optional<int> Wait(int seconds);
  [[nodiscard]] bool running();

 private:
  int m_pid = -1;
  std::optional<int> m_status;
};

class WineLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Ends the machine of the test so far and gives it a fresh one, with a new server: for rows of a
  // table that each need a machine of their own.
  void NewMachine();
  void StopMachine();

  void ServeParams(const std::string& content);
  // Publishes a setup program of the build's set. By default its body takes a second to arrive,
  // so that the download dialog is on screen long enough for the scripted user to read it;
  // kHoldAfter sends half of it, and the rest once the server is released.
  void ServeSetup(const std::string& setup_file, HttpResponse::Mode mode = HttpResponse::Mode::kSlowBody);
  [[nodiscard]] std::string SetupUrl() const { return m_server->Url(kSetupPath); }

  // The Windows form of a path on this machine (drive Z: is the root).
  [[nodiscard]] static std::string WindowsPath(const std::string& path);
  // A path inside the prefix's drive C:, given as "Program Files/...".
  [[nodiscard]] std::string DriveC(const std::string& relative) const { return m_prefix + "/drive_c/" + relative; }

  // Copies `program` to C:\<relative> and registers it as EXEPATH in the registry view `view`
  // ("64", or "32" as a 32-bit installer does).
  void InstallClient(const std::string& program, const std::string& relative, const std::string& view = "64");
  // Sets a variable of the Windows user's own environment (HKCU\Environment), as the system's
  // settings do; programs started from then on get it.
  void SetUserEnvironment(const std::string& name, const std::string& value);
  // Makes <the user's temporary folder>\<name> (UTF-8) the user's temporary folder (TEMP and TMP).
  void UseTemporaryFolder(const std::string& name);
  // The proxy settings of the user's Internet Settings, as the system's dialog writes them: a
  // proxy list and a bypass list.
  void SetInternetSettingsProxy(const std::string& proxy, const std::string& bypass);
  // The pixels of the whole display, as raw RGB bytes; also saved as <name> in the screenshot
  // folder when there is one.
  std::string CaptureDisplay(const std::string& name);
  // EXEPATH as `reg query` reads it from the view `view`; empty when there is none.
  std::string RegisteredExePath(const std::string& view = "64");

  struct Run {
    int exit_code = -1;  // -1 when the launcher did not end in time
    std::vector<SeenWindow> windows;
  };
  struct RunOptions {
    std::vector<std::string> env;  // NAME=value, replacing the fixture's
    std::string program;           // the launcher to run, as wine names it; empty: Config().launcher
    // Called once when the scripted user reports a window of this kind (e.g. to photograph it);
    // the scripted user holds message boxes open until it returns.
    std::string wait_for_kind;
    std::function<void(const SeenWindow&)> on_window;
  };
  Run RunLauncher(const RunOptions& options = {});

  // The records of the client's starts ("start") or of setup runs ("setup"), waiting a little for
  // `expected` of them: the launcher does not wait for its client.
  std::vector<std::string> Records(const std::string& kind, std::size_t expected);
  // What an update left in the temporary folder: its folder or its setup file.
  std::vector<std::string> UpdateLeftovers();
  // Files in the temporary folder whose names begin with `prefix`.
  std::vector<std::string> TempFiles(const std::string& prefix);
  // The system's text for an error code, as the launcher's box shows it, with `insert` for its
  // first insert.
  std::string SystemText(unsigned code, const std::string& insert = "");
  // A picture of the whole display into the screenshot folder.
  void Screenshot(const std::string& name);

  [[nodiscard]] std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const;

  ScopedTempDir m_dir;
  std::optional<LoopbackHttpServer> m_server;
  std::string m_prefix, m_tmp, m_home, m_records;
  std::string m_temp;  // the Windows user's temporary folder, as a path on this machine
  std::string m_tempWindows;
};

}  // namespace quorb::testing
