#include "tests/launcher_fixture.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/signing.h"

namespace quorb::testing {

void LauncherTest::SetUp() {
  server_.emplace(QUORB_TEST_PORT);
  prefix_ = dir_.Join("machine");
  program_files_ = prefix_ + "/Program Files";
  tmp_ = dir_.Join("tmp dir");
  home_ = dir_.Join("home");
  records_ = dir_.Join("records");
  for (const std::string& d : {program_files_, tmp_, home_, records_}) MakeDirs(d);
  client_ = program_files_ + "/Korvimbale Client/korvimbale client";
  updated_client_ = program_files_ + "/Korvimbale Updated/korvimbale client";
  MakeDirs(program_files_ + "/Korvimbale Client");
  WriteFile(client_, ReadFile(QUORB_RECORDING_CLIENT), 0755);  // file version 1.2.0.1
}

void LauncherTest::ServeParams(const std::string& content) {
  HttpResponse r;
  r.body = content;
  server_->Route(kParamPath, r);
}

void LauncherTest::ServeSetup(const std::string& content) {
  HttpResponse r;
  r.body = content;
  server_->Route(kSetupPath, r);
}

void LauncherTest::RegisterClient(const std::string& exe_path) {
  WriteFile(prefix_ + "/system.reg", ClientRegistration(exe_path));
}

std::vector<std::string> LauncherTest::LauncherEnv(const std::vector<std::string>& extra_env) const {
  std::vector<std::string> env = {"QUORB_PREFIX=" + prefix_, "TMPDIR=" + tmp_, "HOME=" + home_,
                                  "QUORB_TEST_RECORD_DIR=" + records_, "PATH=/usr/bin:/bin"};
  // A sanitizer build's launcher runs with the suite's sanitizer settings.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& extra : extra_env) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(extra);
  }
  return env;
}

ProcessResult LauncherTest::RunLauncher(std::vector<std::string> extra_env) {
  return RunProcess({launcher_}, LauncherEnv(extra_env));
}

ProcessResult LauncherTest::RunLauncherWithout(const std::vector<std::string>& removed,
                                               std::vector<std::string> extra_env) {
  std::vector<std::string> env = LauncherEnv(extra_env);
  for (const std::string& name : removed) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
  }
  return RunProcess({launcher_}, env);
}

ProcessResult LauncherTest::RunWrapped(std::vector<std::string> wrapper, std::vector<std::string> extra_env) {
  wrapper.push_back(launcher_);
  return RunProcess(wrapper, LauncherEnv(extra_env));
}

std::vector<std::string> LauncherTest::Records(const std::string& kind, std::size_t expected) {
  std::vector<std::string> found;
  const auto deadline = std::chrono::steady_clock::now() +
                        (expected > 0 ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(300));
  do {
    found.clear();
    for (const std::string& name : ListDir(records_)) {
      if (name.starts_with(kind + "-") && name.ends_with(".txt")) found.push_back(ReadFile(records_ + "/" + name));
    }
    if (expected > 0 && found.size() >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return found;
}

void LauncherTest::ClearRecords() {
  for (const std::string& name : ListDir(records_)) ::unlink((records_ + "/" + name).c_str());
}

std::vector<std::string> LauncherTest::TempFiles(const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : ListDir(tmp_)) {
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
  held.hold_after = held.body.size() / 2;
  server_->Route(kSetupPath, held);
}

void LauncherTest::WaitUntilHolding(int answers) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server_->Holding() != answers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quorb::testing
