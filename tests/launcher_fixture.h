// The launcher executable, run as a user would run it: against a real HTTP server on loopback,
// in a machine prefix of its own (with blanks in every path), with a recording client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tools/start_record.h"

namespace quorb::testing {

inline constexpr char kParamPath[] = "/dorvel/kt/kt.ini";
inline constexpr char kSetupPath[] = "/setup/KorvimbaleSetup.exe";

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Publishes `content` as the parameter file.
  void ServeParams(const std::string& content);
  // Publishes `content` as the setup program at kSetupPath.
  void ServeSetup(const std::string& content);
  [[nodiscard]] std::string SetupUrl() const { return m_server->Url(kSetupPath); }

  // `content` as gzip(1) writes it, as a server that keeps kt.ini.gz beside kt.ini sends it.
  std::string Gzip(const std::string& content);

  // Writes system.reg with "EXEPATH" = `exe_path`.
  void RegisterClient(const std::string& exe_path);

  // Runs the launcher with this fixture's machine; `extra_env` entries replace ones of the same name.
  ProcessResult RunLauncher(std::vector<std::string> extra_env = {});
  // The same, with the variables named in `removed` (such as QUORB_PREFIX) not set at all.
  ProcessResult RunLauncherWithout(const std::vector<std::string>& removed, std::vector<std::string> extra_env = {});
  // The same, started through `wrapper` (a program and its options, such as prlimit).
  ProcessResult RunWrapped(std::vector<std::string> wrapper, std::vector<std::string> extra_env = {});

  // The records of the client's starts (kind "start") or of setup runs (kind "setup"), waiting
  // a little for `expected` of them: the launcher does not wait for its client.
  std::vector<std::string> Records(const std::string& kind, std::size_t expected);
  void ClearRecords();
  // Names of the files in the temporary folder that begin with `prefix`.
  std::vector<std::string> TempFiles(const std::string& prefix);
  // What an update left: its folder or its setup file.
  // Anywhere below the test folder, since the update may go to the user's own temporary folder.
  std::vector<std::string> UpdateLeftovers() {
    return FindBelow(m_dir.path(), {"KorvimbaleUpdate", "KorvimbaleSetup"});
  }

  // The recording client's executable, signed by `<pki>/<signer>` through the openssl CLI.
  std::string SignedSetup(const std::string& signer);
  // Publishes the good signed setup at kSetupPath as an answer that sends half its body and then
  // holds the rest until the server's Release().
  void ServeSetupHeldHalfway();
  // Waits, 20 s at the most, until the server holds `answers` answers.
  void WaitUntilHolding(int answers);

  ScopedTempDir m_dir;
  // The launcher that RunLauncher and its kin run: the tests' own build unless a test picks another.
  std::string m_launcher = QUORB_LAUNCHER;
  std::optional<LoopbackHttpServer> m_server;
  std::string m_prefix, m_programFiles, m_tmp, m_home, m_records, m_client;
  std::string m_updatedClient;  // where the recording setup installs the client

 private:
  std::vector<std::string> LauncherEnv(const std::vector<std::string>& extra_env) const;
};

}  // namespace quorb::testing
