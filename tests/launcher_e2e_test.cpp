// The current-client path and the failures that end a run early, through the executable.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"

namespace quorb::testing {
namespace {

TEST_F(LauncherTest, StartsACurrentClientWithItsHandoffFile) {
  ServeParams(
      "[PARAM]\r\nPROTOCOL=tcp\r\nBROKER=broker.example:7000\r\nTITLE=Korvimbale Player\r\n"
      "DEFAULTDIR={$DESKTOP}\\Korvimbale Downloads\r\nAUTOSTART=True\r\nSUPERPEER=yes\r\nQUORBVERSION=1,2,0,0\r\n"
      "QUORBSETUP=http://127.0.0.1/never-fetched.exe\r\nHASH=abc123\r\n");
  RegisterClient(client_);

  const ProcessResult run = RunLauncher();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");

  EXPECT_EQ(ReadFile(program_files_ + "/Korvimbale/LauncherParam.ini").substr(0, 19), "[PARAM]\r\nPROTOCOL=t");
  EXPECT_EQ(server_->Requests(), std::vector<std::string>{kParamPath});
  const std::vector<std::string> starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::string> handoffs = TempFiles("Qrb");
  ASSERT_EQ(handoffs.size(), 1u);
  const std::string handoff_path = tmp_ + "/" + handoffs[0];
  EXPECT_EQ(starts[0],
            "argc=2\nargv[0]=" + client_ + "\nargv[1]=" + handoff_path +
                "\n--- hand-off file\n"
                "[korvimbale]\r\nPROTOCOL=tcp\r\nBROKER=broker.example:7000\r\nPROVIDER=\r\nSKINURL=\r\n"
                "SKINPATH=\r\nSKINVERSION=0\r\nMAXSPEED=0\r\nLIMITSENDBPS=0\r\nMINRECVBPS=0\r\nHASH=abc123\r\n"
                "TITLE=Korvimbale Player\r\nDEFAULTDIR=" +
                home_ +
                "/Desktop\\Korvimbale Downloads/\r\nAUTOSTART=1\r\nAUTOCLOSE=0\r\nAUTORUN=0\r\n"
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
    ProcessResult run;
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
    EXPECT_TRUE(Records("start", 0).empty()) << c.what;
    EXPECT_TRUE(TempFiles("Qrb").empty()) << c.what;
  }
}

// The parameter files here name no setup program, so its download fails ("FALSE" is no URL).
TEST_F(LauncherTest, AnUpdateThatCannotBeDownloadedEndsWithTheUpdateFailedMessage) {
  const std::string not_executable = program_files_ + "/Korvimbale Client/not executable";
  WriteFile(not_executable, ReadFile(QUORB_RECORDING_CLIENT), 0644);

  struct Case {
    const char* what;
    std::string params;
    std::string exe_path;  // empty: nothing registered
    std::string err;
    std::size_t handoff_files;
  };
  const std::string update_failed =
      "Korvimbale: Downloading recent version.\nQuorbLauncher: Can not download recent version.\n";
  const Case cases[] = {
      {"outdated client", "[PARAM]\nQUORBVERSION=1,3\n", client_, update_failed, 0},
      {"no EXEPATH", "[PARAM]\nQUORBVERSION=1,0\n", "", update_failed, 0},
      {"EXEPATH names nothing", "[PARAM]\n", client_ + ".gone", update_failed, 0},
      {"current but cannot start", "[PARAM]\nQUORBVERSION=1,2\n", not_executable,
       "QuorbLauncher: Permission denied\n" + update_failed, 1},
  };
  for (const Case& c : cases) {
    for (const std::string& name : TempFiles("Qrb")) ::unlink((tmp_ + "/" + name).c_str());
    ::unlink((prefix_ + "/system.reg").c_str());
    if (!c.exe_path.empty()) RegisterClient(c.exe_path);
    ServeParams(c.params);
    const ProcessResult run = RunLauncher();
    EXPECT_EQ(run.exit_code, 1) << c.what;  // the download dialog's loop ran
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_TRUE(Records("start", 0).empty()) << c.what;
    EXPECT_EQ(TempFiles("Qrb").size(), c.handoff_files) << c.what;
  }
}

TEST_F(LauncherTest, HostileInputsGiveTheOutcomesTheSequenceNames) {
  const std::string junk = Junk(65536, 99);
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
      const unsigned name = static_cast<unsigned char>(broken[header]) | static_cast<unsigned char>(broken[header + 1])
                                                                             << 8;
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
    int exit_code;
  };
  const std::string registered = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\n\"EXEPATH\"=\"";
  const std::string update_failed =
      "Korvimbale: Downloading recent version.\nQuorbLauncher: Can not download recent version.\n";
  const Case cases[] = {
      // Junk parameters read as all defaults; the client's 1,2,0,1 meets the required 1,0,0,1.
      {"parameter file of junk", junk, registered + RegString(client_) + "\"\n", "", 1, 0},
      {"parameter file of NUL bytes", std::string(10000, '\0'), registered + RegString(client_) + "\"\n", "", 1, 0},
      {"registry file of junk", "[PARAM]\n", junk, update_failed, 0, 1},
      {"client .rsrc lengths outside the file", "[PARAM]\n", registered + RegString(broken_client) + "\"\n",
       update_failed, 0, 1},
  };
  for (const Case& c : cases) {
    ClearRecords();
    WriteFile(prefix_ + "/system.reg", c.hive);
    ServeParams(c.params);
    const ProcessResult run = RunLauncher();
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    const auto starts = Records("start", c.starts);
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
  MakeDirs(deep_dir);
  const std::string deep_client = deep_dir + "/client";
  WriteFile(deep_client, ReadFile(QUORB_RECORDING_CLIENT), 0755);
  RegisterClient(deep_client);
  const std::string long_tmp = tmp_ + "/" + std::string(60, 't');
  MakeDirs(long_tmp);

  const std::string update_failed =
      "Korvimbale: Downloading recent version.\nQuorbLauncher: Can not download recent version.\n";
  const ProcessResult run = RunLauncher({"TMPDIR=" + long_tmp});
  EXPECT_EQ(run.err, "QuorbLauncher: File name too long\n" + update_failed);
  EXPECT_TRUE(Records("start", 0).empty());
  for (const std::string& name : ListDir(long_tmp)) {
    EXPECT_FALSE(name.starts_with("Qrb")) << "the unused hand-off file is not left behind: " << name;
  }

  // An EXEPATH longer than its buffer is reported, not cut and started.
  RegisterClient(program_files_ + "/" + std::string(300, 'x'));
  const ProcessResult too_long = RunLauncher();
  EXPECT_EQ(too_long.err, update_failed);
  EXPECT_TRUE(Records("start", 0).empty());
}

TEST_F(LauncherTest, ARunThatShowsNothingNeverLoadsGtk) {
  const ProcessResult ldd = RunProcess({"/usr/bin/ldd", QUORB_LAUNCHER}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(ldd.exit_code, 0);
  EXPECT_EQ(ldd.out.find("gtk"), std::string::npos) << ldd.out;

  ServeParams("[PARAM]\nQUORBVERSION=1,2\n");
  RegisterClient(client_);
  // The dynamic loader names every library it loads, dlopen's included.
  const ProcessResult run = RunLauncher({"DISPLAY=:0", "LD_DEBUG=files"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find("libcurl"), std::string::npos) << "LD_DEBUG said nothing";
  EXPECT_EQ(run.err.find("quorb_gtk_ui"), std::string::npos);
  EXPECT_EQ(run.err.find("libgtk"), std::string::npos);
  EXPECT_EQ(Records("start", 1).size(), 1u);
}

}  // namespace
}  // namespace quorb::testing
