/*
 * Sets up a throwaway machine for each launcher test and drives the launcher executable against
 * it. SetUp builds the machine prefix, its Program Files, a temporary folder, a home and a records
 * folder, then copies the recording client into place. Tests route parameter and setup bodies to
 * the local server, register a client in system.reg and run the launcher with an environment built
 * from these folders. Records then polls the records folder for what the setup program and the
 * client wrote.
 */
#include "tests/launcher_fixture.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/signing.h"

namespace quorb::testing {

void LauncherTest::SetUp() {
  // The server listens on the fixed test port, and one test resets and re-emplaces it to make that
  // port go silent.
  m_server.emplace(QUORB_TEST_PORT);
  m_prefix = m_dir.Join("machine");
  m_programFiles = m_prefix + "/Program Files";
  m_tmp = m_dir.Join("tmp dir");
  m_home = m_dir.Join("home");
  m_records = m_dir.Join("records");
  for (const std::string& d : {m_programFiles, m_tmp, m_home, m_records}) MakeDirs(d);
  m_client = m_programFiles + "/Korvimbale Client/korvimbale client";
  m_updatedClient = m_programFiles + "/Korvimbale Updated/korvimbale client";
  MakeDirs(m_programFiles + "/Korvimbale Client");
  WriteFile(m_client, ReadFile(QUORB_RECORDING_CLIENT), 0755);  // file version 1.2.0.1
}

std::string LauncherTest::Gzip(const std::string& content) {
  const std::string plain = m_dir.Join("gzip input");
  WriteFile(plain, content);
  // -n leaves out the input's name and timestamp, so equal content always gives equal bytes.
  const ProcessResult run = RunProcess({"/bin/gzip", "-c", "-n", plain}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

void LauncherTest::ServeParams(const std::string& content) {
  HttpResponse r;
  r.body = content;
  m_server->Route(kParamPath, r);
}

void LauncherTest::ServeSetup(const std::string& content) {
  HttpResponse r;
  r.body = content;
  m_server->Route(kSetupPath, r);
}

void LauncherTest::RegisterClient(const std::string& exe_path) {
  WriteFile(m_prefix + "/system.reg", ClientRegistration(exe_path));
}

std::vector<std::string> LauncherTest::LauncherEnv(const std::vector<std::string>& extra_env) const {
  // PATH is cut down to the system folders so the launcher does not pick up tools from the
  // caller's PATH.
  std::vector<std::string> env = {"QUORB_PREFIX=" + m_prefix, "TMPDIR=" + m_tmp, "HOME=" + m_home,
                                  "QUORB_TEST_RECORD_DIR=" + m_records, "PATH=/usr/bin:/bin"};
  // A sanitizer build's launcher runs with the suite's sanitizer settings.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& extra : extra_env) {
    // The name keeps its '=': for "TMPDIR=/x" it is "TMPDIR=", which removes the fixture's TMPDIR
    // entry but no variable that only starts with TMPDIR, before the extra is appended.
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(extra);
  }
  return env;
}

ProcessResult LauncherTest::RunLauncher(std::vector<std::string> extra_env) {
  return RunProcess({m_launcher}, LauncherEnv(extra_env));
}

ProcessResult LauncherTest::RunLauncherWithout(const std::vector<std::string>& removed,
                                               std::vector<std::string> extra_env) {
  std::vector<std::string> env = LauncherEnv(extra_env);
  for (const std::string& name : removed) {
    // Appending '=' removes only the exact variable, so removing QUORB_PREFIX leaves
    // QUORB_TEST_RECORD_DIR in place.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
  }
  return RunProcess({m_launcher}, env);
}

ProcessResult LauncherTest::RunWrapped(std::vector<std::string> wrapper, std::vector<std::string> extra_env) {
  wrapper.push_back(m_launcher);
  return RunProcess(wrapper, LauncherEnv(extra_env));
}

std::vector<std::string> LauncherTest::Records(const std::string& kind, std::size_t expected) {
  std::vector<std::string> found;
  // With records expected, the wait is up to 10 s and ends early once enough arrive. With none
  // expected, it always polls the full 300 ms, so a late record still shows up and fails the
  // check.
  const auto deadline = std::chrono::steady_clock::now() +
                        (expected > 0 ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(300));
  do {
    found.clear();
    for (const std::string& name : ListDir(m_records)) {
      // Only finished .txt records count: writers such as the test setup script write a .part file
      // first and rename it, so a half-written record is never read.
      if (name.starts_with(kind + "-") && name.ends_with(".txt")) found.push_back(ReadFile(m_records + "/" + name));
    }
    if (expected > 0 && found.size() >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return found;
}

void LauncherTest::ClearRecords() {
  for (const std::string& name : ListDir(m_records)) ::unlink((m_records + "/" + name).c_str());
}

std::vector<std::string> LauncherTest::TempFiles(const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : ListDir(m_tmp)) {
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

std::string LauncherTest::SignedSetup(const std::string& signer) {
  const std::string program = ReadFile(QUORB_RECORDING_CLIENT);
  return AppendSignature(program, OpensslSign(program, QUORB_TEST_PKI, signer));
}

void LauncherTest::ServeSetupHeldHalfway() {
  HttpResponse held;
  held.body = SignedSetup("good");
  held.mode = HttpResponse::Mode::kHoldAfter;
  // The server sends half the body and then holds the connection until Release, so a test can act
  // while the download is in flight.
  held.hold_after = held.body.size() / 2;
  m_server->Route(kSetupPath, held);
}

// On timeout this returns without failing, so callers check Holding() themselves.
void LauncherTest::WaitUntilHolding(int answers) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m_server->Holding() != answers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quorb::testing
