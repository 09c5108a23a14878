// The launcher executable, run as a user would run it: against a real HTTP server on loopback,
// in a machine prefix of its own, with a recording client.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/http_server.h"

namespace quorb {
namespace {

using testing::HttpResponse;
using testing::ReadFile;
using testing::WriteFile;

constexpr char kParamPath[] = "/dorvel/kt/kt.ini";

// "\" and "\"" escaped for a REGEDIT4 string.
std::string RegString(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = dir_.Join("machine");
    program_files_ = prefix_ + "/Program Files";
    tmp_ = dir_.Join("tmp dir");
    home_ = dir_.Join("home");
    records_ = dir_.Join("records");
    for (const std::string& d : {program_files_, tmp_, home_, records_}) testing::MakeDirs(d);
    client_ = program_files_ + "/Korvimbale Client/korvimbale client";
    testing::MakeDirs(program_files_ + "/Korvimbale Client");
    WriteFile(client_, ReadFile(QUORB_RECORDING_CLIENT), 0755);  // file version 1.2.0.1
  }

  void ServeParams(const std::string& content) {
    HttpResponse r;
    r.body = content;
    server_->Route(kParamPath, r);
  }

  void RegisterClient(const std::string& exe_path) {
    WriteFile(prefix_ + "/system.reg",
              "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\r\n\"EXEPATH\"=\"" +
                  RegString(exe_path) + "\"\r\n");
  }

  testing::ProcessResult RunLauncher(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"QUORB_PREFIX=" + prefix_, "TMPDIR=" + tmp_, "HOME=" + home_,
                                    "QUORB_TEST_RECORD_DIR=" + records_, "PATH=/usr/bin:/bin"};
    for (const std::string& extra : extra_env) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(extra);
    }
    return testing::RunProcess({QUORB_LAUNCHER}, env);
  }

  // The records of the client starts, waiting a little for starts that are still under way: the
  // launcher does not wait for its client.
  std::vector<std::string> ClientStarts(std::size_t expected) {
    std::vector<std::string> starts;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(expected > 0 ? 10 : 1);
    do {
      starts.clear();
      for (const std::string& name : testing::ListDir(records_)) {
        if (name.ends_with(".txt")) starts.push_back(ReadFile(records_ + "/" + name));
      }
      if (starts.size() >= expected && expected > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return starts;
  }

  std::vector<std::string> HandoffFiles() {
    std::vector<std::string> names;
    for (const std::string& name : testing::ListDir(tmp_)) {
      if (name.starts_with("Qrb")) names.push_back(name);
    }
    return names;
  }

  testing::ScopedTempDir dir_;
  std::optional<testing::LoopbackHttpServer> server_{std::in_place, QUORB_TEST_PORT};
  std::string prefix_, program_files_, tmp_, home_, records_, client_;
};

TEST_F(LauncherTest, StartsACurrentClientWithItsHandoffFile) {
  ServeParams(
      "[PARAM]\r\nPROTOCOL=tcp\r\nBROKER=broker.example:7000\r\nTITLE=Korvimbale Player\r\n"
      "DEFAULTDIR={$DESKTOP}\\Korvimbale Downloads\r\nAUTOSTART=True\r\nSUPERPEER=yes\r\nQUORBVERSION=1,2,0,0\r\n"
      "QUORBSETUP=http://127.0.0.1/never-fetched.exe\r\nHASH=abc123\r\n");
  RegisterClient(client_);

  const testing::ProcessResult run = RunLauncher();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");

  EXPECT_EQ(ReadFile(program_files_ + "/Korvimbale/LauncherParam.ini").substr(0, 19), "[PARAM]\r\nPROTOCOL=t");
  EXPECT_EQ(server_->Requests(), std::vector<std::string>{kParamPath});
  const std::vector<std::string> starts = ClientStarts(1);
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::string> handoffs = HandoffFiles();
  ASSERT_EQ(handoffs.size(), 1u);
  const std::string handoff_path = tmp_ + "/" + handoffs[0];
  EXPECT_EQ(starts[0], "argc=2\nargv[0]=" + client_ + "\nargv[1]=" + handoff_path +
                           "\n--- hand-off file\n"
                           "[korvimbale]\r\nPROTOCOL=tcp\r\nBROKER=broker.example:7000\r\nPROVIDER=\r\nSKINURL=\r\n"
                           "SKINPATH=\r\nSKINVERSION=0\r\nMAXSPEED=0\r\nLIMITSENDBPS=0\r\nMINRECVBPS=0\r\nHASH=abc123\r\n"
                           "TITLE=Korvimbale Player\r\nDEFAULTDIR=" +
                           home_ + "/Desktop\\Korvimbale Downloads/\r\nAUTOSTART=1\r\nAUTOCLOSE=0\r\nAUTORUN=0\r\n"
                           "SUPERPEER=yes\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(handoff_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LauncherTest, EndsTheRunWhenTheParameterFileCannotBeFetched) {
  struct Case {
    const char* what;
    int status;  // 0: the server is not asked at all (nothing routed, server stopped)
  };
  const Case cases[] = {{"error page", 404}, {"server error", 500}, {"server down", 0}};
  for (const Case& c : cases) {
    RegisterClient(client_);
    testing::ProcessResult run;
    if (c.status == 0) {
      server_.reset();  // nothing listens on the launcher's port for this row
      run = RunLauncher();
      server_.emplace(QUORB_TEST_PORT);
    } else {
      HttpResponse r;
      r.status = c.status;
      r.body = "[PARAM]\nQUORBVERSION=0\n";
      server_->Route(kParamPath, r);
      run = RunLauncher();
    }
    EXPECT_EQ(run.exit_code, 0) << c.what;
    EXPECT_EQ(run.err, "QuorbLauncher: Can not get download information\n") << c.what;
    EXPECT_TRUE(ClientStarts(0).empty()) << c.what;
    EXPECT_TRUE(HandoffFiles().empty()) << c.what;
  }
}

TEST_F(LauncherTest, UpdatePathWithoutASetupEndsWithTheUpdateFailedMessage) {
  const std::string not_executable = program_files_ + "/Korvimbale Client/not executable";
  WriteFile(not_executable, ReadFile(QUORB_RECORDING_CLIENT), 0644);
  std::string bad_rsrc = ReadFile(QUORB_RECORDING_CLIENT);
  const std::string unreadable_version = program_files_ + "/Korvimbale Client/bad resources";

  struct Case {
    const char* what;
    std::string params;
    std::string exe_path;  // empty: nothing registered
    std::string err;
    std::size_t handoff_files;
  };
  const std::string update_failed = "QuorbLauncher: Can not download recent version.\n";
  const Case cases[] = {
      {"outdated client", "[PARAM]\nQUORBVERSION=1,3\n", client_, update_failed, 0},
      {"no EXEPATH", "[PARAM]\nQUORBVERSION=1,0\n", "", update_failed, 0},
      {"EXEPATH names nothing", "[PARAM]\n", client_ + ".gone", update_failed, 0},
      {"current but cannot start", "[PARAM]\nQUORBVERSION=1,2\n", not_executable,
       "QuorbLauncher: Permission denied\n" + update_failed, 1},
  };
  for (const Case& c : cases) {
    for (const std::string& name : HandoffFiles()) ::unlink((tmp_ + "/" + name).c_str());
    ::unlink((prefix_ + "/system.reg").c_str());
    if (!c.exe_path.empty()) RegisterClient(c.exe_path);
    ServeParams(c.params);
    const testing::ProcessResult run = RunLauncher();
    EXPECT_EQ(run.exit_code, 0) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_TRUE(ClientStarts(0).empty()) << c.what;
    EXPECT_EQ(HandoffFiles().size(), c.handoff_files) << c.what;
  }
}

TEST_F(LauncherTest, HostileInputsGiveTheOutcomesTheSequenceNames) {
  std::string junk;
  unsigned state = 99;
  for (int i = 0; i < 65536; ++i) {
    state = state * 1103515245 + 12345;
    junk += static_cast<char>(state >> 23);
  }
  // A copy of the client whose .rsrc section header claims a size past the end of the file.
  std::string broken = ReadFile(QUORB_RECORDING_CLIENT);
  const std::string broken_client = program_files_ + "/Korvimbale Client/broken client";
  {
    // Find the .rsrc section header through the section names and point its size past the file.
    const auto u64 = [&](std::size_t at) {
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(broken[at + i]);
      return v;
    };
    const std::uint64_t shoff = u64(0x28);
    const unsigned shnum = static_cast<unsigned char>(broken[0x3C]) | static_cast<unsigned char>(broken[0x3D]) << 8;
    const unsigned shstrndx = static_cast<unsigned char>(broken[0x3E]) | static_cast<unsigned char>(broken[0x3F]) << 8;
    const std::uint64_t names = u64(shoff + 64 * shstrndx + 0x18);
    bool patched = false;
    for (unsigned i = 0; i < shnum; ++i) {
      const std::size_t header = shoff + 64 * i;
      const unsigned name = static_cast<unsigned char>(broken[header]) | static_cast<unsigned char>(broken[header + 1]) << 8;
      if (broken.compare(names + name, 6, std::string(".rsrc\0", 6)) == 0) {
        broken[header + 0x20 + 5] = 0x7F;  // size
        patched = true;
      }
    }
    ASSERT_TRUE(patched);
  }
  WriteFile(broken_client, broken, 0755);

  struct Case {
    const char* what;
    std::string params;
    std::string hive;
    std::string err;
    std::size_t starts;
  };
  const std::string registered = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\n\"EXEPATH\"=\"";
  const std::string update_failed = "QuorbLauncher: Can not download recent version.\n";
  const Case cases[] = {
      // Junk parameters read as all defaults; the client's 1,2,0,1 meets the required 1,0,0,1.
      {"parameter file of junk", junk, registered + RegString(client_) + "\"\n", "", 1},
      {"parameter file of NUL bytes", std::string(10000, '\0'), registered + RegString(client_) + "\"\n", "", 1},
      {"registry file of junk", "[PARAM]\n", junk, update_failed, 0},
      {"client .rsrc lengths outside the file", "[PARAM]\n", registered + RegString(broken_client) + "\"\n",
       update_failed, 0},
  };
  for (const Case& c : cases) {
    for (const std::string& name : testing::ListDir(records_)) ::unlink((records_ + "/" + name).c_str());
    WriteFile(prefix_ + "/system.reg", c.hive);
    ServeParams(c.params);
    const testing::ProcessResult run = RunLauncher();
    EXPECT_EQ(run.exit_code, 0) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    const auto starts = ClientStarts(c.starts);
    EXPECT_EQ(starts.size(), c.starts) << c.what;
    if (c.starts == 1 && !starts.empty()) {
      EXPECT_NE(starts[0].find("PROTOCOL=stream\r\n"), std::string::npos) << c.what;
      EXPECT_NE(starts[0].find("TITLE=Korvimbale\r\n"), std::string::npos) << c.what;
      EXPECT_NE(starts[0].find("DEFAULTDIR=" + home_ + "/Desktop/\r\n"), std::string::npos) << c.what;
    }
  }
}

TEST_F(LauncherTest, PathsThatWouldNotFitAreRefusedNotCut) {
  ServeParams("[PARAM]\nQUORBVERSION=1,2\n");
  // A client path of 200 characters, plus a hand-off path of over 60, exceeds 259 characters.
  const std::string deep_dir = program_files_ + "/" + std::string(200 - program_files_.size() - 8, 'd');
  testing::MakeDirs(deep_dir);
  const std::string deep_client = deep_dir + "/client";
  WriteFile(deep_client, ReadFile(QUORB_RECORDING_CLIENT), 0755);
  RegisterClient(deep_client);
  const std::string long_tmp = tmp_ + "/" + std::string(60, 't');
  testing::MakeDirs(long_tmp);

  const testing::ProcessResult run = RunLauncher({"TMPDIR=" + long_tmp});
  EXPECT_EQ(run.err, "QuorbLauncher: File name too long\nQuorbLauncher: Can not download recent version.\n");
  EXPECT_TRUE(ClientStarts(0).empty());
  EXPECT_TRUE(testing::ListDir(long_tmp).empty());  // the unused hand-off file is not left behind

  // An EXEPATH longer than its buffer is reported, not cut and started.
  RegisterClient(program_files_ + "/" + std::string(300, 'x'));
  const testing::ProcessResult too_long = RunLauncher();
  EXPECT_EQ(too_long.err, "QuorbLauncher: Can not download recent version.\n");
  EXPECT_TRUE(ClientStarts(0).empty());
}

}  // namespace
}  // namespace quorb
