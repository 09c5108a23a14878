// The current-client path and the failures that end a run early, through the executable.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/messages.h"
#include "tests/support/signing.h"

namespace quorb::testing {
namespace {

TEST_F(LauncherTest, StartsACurrentClientWithItsHandoffFile) {
  ServeParams(
      "[PARAM]\r\nPROTOCOL=tcp\r\nBROKER=broker.example:7000\r\nTITLE=Korvimbale Player\r\n"
      "DEFAULTDIR={$DESKTOP}\\Korvimbale Downloads\r\nAUTOSTART=True\r\nSUPERPEER=yes\r\nQUORBVERSION=1,2,0,0\r\n"
      "QUORBSETUP=http://127.0.0.1/never-fetched.exe\r\nHASH=abc123\r\n");
  RegisterClient(m_client);

  const ProcessResult run = RunLauncher();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");

  EXPECT_EQ(ReadFile(m_programFiles + "/Korvimbale/LauncherParam.ini").substr(0, 19), "[PARAM]\r\nPROTOCOL=t");
  EXPECT_EQ(m_server->Requests(), std::vector<std::string>{kParamPath});
  const std::vector<std::string> starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::string> handoffs = TempFiles("Qrb");
  ASSERT_EQ(handoffs.size(), 1u);
  const std::string handoff_path = m_tmp + "/" + handoffs[0];
  EXPECT_EQ(starts[0],
            "argc=2\nargv[0]=" + m_client + "\nargv[1]=" + handoff_path +
                "\n--- hand-off file\n"
                "[korvimbale]\r\nPROTOCOL=tcp\r\nBROKER=broker.example:7000\r\nPROVIDER=\r\nSKINURL=\r\n"
                "SKINPATH=\r\nSKINVERSION=0\r\nMAXSPEED=0\r\nLIMITSENDBPS=0\r\nMINRECVBPS=0\r\nHASH=abc123\r\n"
                "TITLE=Korvimbale Player\r\nDEFAULTDIR=" +
                m_home +
                "/Desktop\\Korvimbale Downloads/\r\nAUTOSTART=1\r\nAUTOCLOSE=0\r\nAUTORUN=0\r\n"
                "SUPERPEER=yes\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(handoff_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LauncherTest, TheSetupAndTheClientGetTheNullDeviceSoAScriptThatReadsTheLauncherIsNotHeldByTheGame) {
  ServeSetup(SignedSetup("good"));
  ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
  const auto start = std::chrono::steady_clock::now();
  // The client stays 30 seconds, as a game would; the pipe must end with the launcher.
  const ProcessResult run = RunWrapped({"/bin/sh", "-c", "\"$0\" 2>&1 | cat"}, {"QUORB_TEST_STREAMS=30000"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(run.out, DialogLine());
  const std::string null_streams = "0=/dev/null\n1=/dev/null\n2=/dev/null\n";
  EXPECT_EQ(Records("streams-setup", 1), std::vector<std::string>{null_streams});
  EXPECT_EQ(Records("streams-client", 1), std::vector<std::string>{null_streams});
}

TEST_F(LauncherTest, DescriptorsTheLauncherInheritedReachNeitherTheSetupNorTheClient) {
  ServeSetup(SignedSetup("good"));
  ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
  const std::string secret = m_dir.Join("held by the starter");
  WriteFile(secret, "not the client's\n");
  // The program that starts the launcher leaves two descriptors open without close-on-exec: the
  // first one past the standard streams, and one far above them.
  const ProcessResult run =
      RunWrapped({"/bin/bash", "-c", "exec 3<\"$0\" 251<\"$0\"; exec \"$1\"", secret}, {"QUORB_TEST_STREAMS=1"});
  EXPECT_EQ(run.err, DialogLine());
  const std::string null_streams = "0=/dev/null\n1=/dev/null\n2=/dev/null\n";
  EXPECT_EQ(Records("streams-setup", 1), std::vector<std::string>{null_streams});
  EXPECT_EQ(Records("streams-client", 1), std::vector<std::string>{null_streams});
}

TEST_F(LauncherTest, EndsTheRunWhenTheParameterFileCannotBeFetched) {
  struct Case {
    const char* what;
    int status;  // 0: the server is not asked at all (nothing routed, server stopped)
  };
  const Case cases[] = {{"error page", 404}, {"server error", 500}, {"server down", 0}};
  for (const Case& c : cases) {
    RegisterClient(m_client);
    ProcessResult run;
    if (c.status == 0) {
      m_server.reset();  // nothing listens on the launcher's port for this row
      run = RunLauncher();
      m_server.emplace(QUORB_TEST_PORT);
    } else {
      HttpResponse r;
      r.status = c.status;
      r.body = "[PARAM]\nQUORBVERSION=0\n";
      m_server->Route(kParamPath, r);
      run = RunLauncher();
    }
    EXPECT_EQ(run.exit_code, 0) << c.what;
    EXPECT_EQ(run.err, kFetchFailedLine) << c.what;
    EXPECT_TRUE(Records("start", 0).empty()) << c.what;
    EXPECT_TRUE(TempFiles("Qrb").empty()) << c.what;
  }
}

// An account with only a home: no QUORB_PREFIX, no XDG_DATA_HOME, nothing under ~/.local yet.
TEST_F(LauncherTest, AFreshAccountsFirstRunMakesItsMachineInstallsTheClientAndStartsIt) {
  const std::string prefix = m_home + "/.local/share/quorb";
  const std::string installed = prefix + "/Program Files/Korvimbale Updated/korvimbale client";
  // The setup program finds the machine the way the launcher does, from $HOME alone, and relies
  // on the machine's Program Files folder being there already, as a Windows setup program would.
  const std::string script = R"(#!/bin/sh
set -e
prefix="$HOME/.local/share/quorb"
folder="$prefix/Program Files/Korvimbale Updated"
mkdir "$folder"
cp "$QUORB_TEST_CLIENT_TO_INSTALL" "$folder/korvimbale client"
chmod 755 "$folder/korvimbale client"
escaped=$(printf '%s' "$folder/korvimbale client" | sed 's/[\\"]/\\&/g')
printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\r\n"EXEPATH"="%s"\r\n' "$escaped" \
  > "$prefix/system.reg"
printf 'argv[0]=%s\n' "$0" > "$QUORB_TEST_RECORD_DIR/setup-$$.part"
mv "$QUORB_TEST_RECORD_DIR/setup-$$.part" "$QUORB_TEST_RECORD_DIR/setup-$$.txt"
exit 0
)";
  ServeSetup(AppendSignature(script, OpensslSign(script, QUORB_TEST_PKI, "good")));
  const std::string params = "[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n";
  ServeParams(params);
  const std::vector<std::string> no_prefix = {"QUORB_PREFIX", "XDG_DATA_HOME"};

  const ProcessResult first =
      RunLauncherWithout(no_prefix, {std::string("QUORB_TEST_CLIENT_TO_INSTALL=") + QUORB_RECORDING_CLIENT});
  EXPECT_EQ(first.exit_code, 1);  // the download dialog's loop ran
  EXPECT_EQ(first.err, DialogLine("Korvimbale Player"));
  EXPECT_EQ(ReadFile(prefix + "/Program Files/Korvimbale/LauncherParam.ini"), params);
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  const std::vector<std::string> starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].starts_with("argc=2\nargv[0]=" + installed + "\nargv[1]=" + m_tmp + "/Qrb")) << starts[0];
  EXPECT_NE(starts[0].find("TITLE=Korvimbale Player\r\n"), std::string::npos);
  EXPECT_FALSE(FileExists(m_programFiles + "/Korvimbale")) << "the fixture's own machine was used";
  EXPECT_FALSE(FileExists(m_prefix + "/system.reg")) << "the fixture's own machine was used";

  // Later runs find the client current and start it at once.
  ClearRecords();
  const ProcessResult later = RunLauncherWithout(no_prefix);
  EXPECT_EQ(later.exit_code, 0);
  EXPECT_EQ(later.err, "");
  EXPECT_TRUE(Records("setup", 0).empty());
  const std::vector<std::string> again = Records("start", 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].starts_with("argc=2\nargv[0]=" + installed + "\n")) << again[0];
}

// Where no Program Files folder can be made, the registry's ProgramFilesDir names it; without
// that either the run ends before the server is asked.
TEST_F(LauncherTest, AProgramFilesFolderThatCannotBeMadeFallsBackToTheRegistry) {
  const std::string elsewhere = m_dir.Join("programs elsewhere");
  MakeDirs(elsewhere);
  const std::string client_key =
      "[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\r\n\"EXEPATH\"=\"" + RegString(m_client) + "\"\r\n";
  const std::string program_files_dir =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\r\n"
      "\"ProgramFilesDir\"=\"" +
      RegString(elsewhere) + "\"\r\n";
  struct Case {
    const char* what;
    const char* blocker;  // a file, relative to the row's folder
    const char* prefix;   // the machine, relative to the row's folder
    std::string hive;     // empty: no system.reg
    bool placed;          // the parameter file lands in `elsewhere` and the client starts
  };
  const Case cases[] = {
      {"a file where Program Files would be made", "machine/Program Files", "machine",
       "REGEDIT4\r\n\r\n" + program_files_dir + client_key, true},
      {"the same, with no ProgramFilesDir", "machine/Program Files", "machine", "REGEDIT4\r\n\r\n" + client_key, false},
      {"a file where the machine's parent would be made", "parent", "parent/machine", "", false},
  };
  int row = 0;
  for (const Case& c : cases) {
    ClearRecords();
    ::unlink((elsewhere + "/Korvimbale/LauncherParam.ini").c_str());
    const std::string root = m_dir.Join("row " + std::to_string(row++));
    MakeDirs(root + "/machine");
    WriteFile(root + "/" + c.blocker, "not a folder");
    if (!c.hive.empty()) WriteFile(root + "/" + c.prefix + "/system.reg", c.hive);
    ServeParams("[PARAM]\nQUORBVERSION=1,2\n");
    const std::size_t asked_before = m_server->Requests().size();

    const ProcessResult run = RunLauncher({"QUORB_PREFIX=" + root + "/" + c.prefix});
    EXPECT_EQ(run.exit_code, 0) << c.what;
    EXPECT_EQ(run.err, c.placed ? "" : kFetchFailedLine) << c.what;
    EXPECT_EQ(m_server->Requests().size(), asked_before + (c.placed ? 1 : 0)) << c.what;
    EXPECT_EQ(FileExists(elsewhere + "/Korvimbale/LauncherParam.ini"), c.placed) << c.what;
    EXPECT_EQ(Records("start", c.placed ? 1 : 0).size(), c.placed ? 1u : 0u) << c.what;
    EXPECT_EQ(ReadFile(root + "/" + c.blocker), "not a folder") << c.what;
  }
}

// The parameter files here name no setup program, so its download fails ("FALSE" is no URL).
TEST_F(LauncherTest, AnUpdateThatCannotBeDownloadedEndsWithTheUpdateFailedMessage) {
  const std::string not_executable = m_programFiles + "/Korvimbale Client/not executable";
  WriteFile(not_executable, ReadFile(QUORB_RECORDING_CLIENT), 0644);

  struct Case {
    const char* what;
    std::string params;
    std::string exe_path;  // empty: nothing registered
    std::string err;
  };
  const std::string update_failed = DialogLine() + kUpdateFailedLine;
  // The server has no setup program at this URL.
  const std::string setup = "QUORBSETUP=" + m_server->Url("/setup/gone.exe") + "\n";
  const Case cases[] = {
      {"outdated client", "[PARAM]\nQUORBVERSION=1,3\n" + setup, m_client, update_failed},
      {"no EXEPATH", "[PARAM]\nQUORBVERSION=1,0\n" + setup, "", update_failed},
      {"EXEPATH names nothing", "[PARAM]\n" + setup, m_client + ".gone", update_failed},
      {"current but cannot start", "[PARAM]\nQUORBVERSION=1,2\n" + setup, not_executable,
       "QuorbLauncher: Permission denied\n" + update_failed},
  };
  for (const Case& c : cases) {
    for (const std::string& name : TempFiles("Qrb")) ::unlink((m_tmp + "/" + name).c_str());
    ::unlink((m_prefix + "/system.reg").c_str());
    if (!c.exe_path.empty()) RegisterClient(c.exe_path);
    ServeParams(c.params);
    const ProcessResult run = RunLauncher();
    EXPECT_EQ(run.exit_code, 1) << c.what;  // the download dialog's loop ran
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_TRUE(Records("start", 0).empty()) << c.what;
    // A hand-off file that no client was started with is removed: it holds every parameter.
    EXPECT_EQ(TempFiles("Qrb"), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(LauncherTest, HostileInputsGiveTheOutcomesTheSequenceNames) {
  const std::string junk = Junk(65536, 99);
  // A copy of the client whose .rsrc section header claims a size past the end of the file.
  std::string broken = ReadFile(QUORB_RECORDING_CLIENT);
  const std::string broken_client = m_programFiles + "/Korvimbale Client/broken client";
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
  const std::string update_failed = DialogLine() + kUpdateFailedLine;
  const std::string with_setup = "[PARAM]\nQUORBSETUP=" + m_server->Url("/setup/gone.exe") + "\n";
  const Case cases[] = {
      // A body without its [PARAM] section is no parameter file: nothing starts.
      {"parameter file of junk", junk, registered + RegString(m_client) + "\"\n", kFetchFailedLine, 0, 0},
      {"parameter file of NUL bytes", std::string(10000, '\0'), registered + RegString(m_client) + "\"\n",
       kFetchFailedLine, 0, 0},
      // Junk keys read as all defaults; the client's 1,2,0,1 meets the required 1,0,0,1.
      {"parameter section of junk", "[PARAM]\n" + junk, registered + RegString(m_client) + "\"\n", "", 1, 0},
      {"parameter section of NUL bytes", "[PARAM]\n" + std::string(10000, '\0'),
       registered + RegString(m_client) + "\"\n", "", 1, 0},
      {"registry file of junk", with_setup, junk, update_failed, 0, 1},
      {"client .rsrc lengths outside the file", with_setup, registered + RegString(broken_client) + "\"\n",
       update_failed, 0, 1},
  };
  for (const Case& c : cases) {
    ClearRecords();
    WriteFile(m_prefix + "/system.reg", c.hive);
    ServeParams(c.params);
    const ProcessResult run = RunLauncher();
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    const auto starts = Records("start", c.starts);
    EXPECT_EQ(starts.size(), c.starts) << c.what;
    if (c.starts == 1 && !starts.empty()) {
      EXPECT_NE(starts[0].find("PROTOCOL=stream\r\n"), std::string::npos) << c.what;
      EXPECT_NE(starts[0].find("TITLE=Korvimbale\r\n"), std::string::npos) << c.what;
      EXPECT_NE(starts[0].find("DEFAULTDIR=" + m_home + "/Desktop/\r\n"), std::string::npos) << c.what;
    }
  }
}

TEST_F(LauncherTest, PathsThatWouldNotFitAreRefusedNotCut) {
  ServeParams("[PARAM]\nQUORBVERSION=1,2\nQUORBSETUP=" + m_server->Url("/setup/gone.exe") + "\n");
  // A client path of 200 characters, plus a hand-off path of over 60, exceeds 259 characters.
  const std::string deep_dir = m_programFiles + "/" + std::string(200 - m_programFiles.size() - 8, 'd');
  MakeDirs(deep_dir);
  const std::string deep_client = deep_dir + "/client";
  WriteFile(deep_client, ReadFile(QUORB_RECORDING_CLIENT), 0755);
  RegisterClient(deep_client);
  const std::string long_tmp = m_tmp + "/" + std::string(60, 't');
  MakeDirs(long_tmp);

  const std::string update_failed = DialogLine() + kUpdateFailedLine;
  const ProcessResult run = RunLauncher({"TMPDIR=" + long_tmp});
  EXPECT_EQ(run.err, "QuorbLauncher: File name too long\n" + update_failed);
  EXPECT_TRUE(Records("start", 0).empty());
  for (const std::string& name : ListDir(long_tmp)) {
    EXPECT_FALSE(name.starts_with("Qrb")) << "the unused hand-off file is not left behind: " << name;
  }

  // An EXEPATH longer than its buffer is reported, not cut and started.
  RegisterClient(m_programFiles + "/" + std::string(300, 'x'));
  const ProcessResult too_long = RunLauncher();
  EXPECT_EQ(too_long.err, update_failed);
  EXPECT_TRUE(Records("start", 0).empty());
}

TEST_F(LauncherTest, ARunThatShowsNothingNeverLoadsGtk) {
  const ProcessResult ldd = RunProcess({"/usr/bin/ldd", QUORB_LAUNCHER}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(ldd.exit_code, 0);
  EXPECT_EQ(ldd.out.find("gtk"), std::string::npos) << ldd.out;

  ServeParams("[PARAM]\nQUORBVERSION=1,2\n");
  RegisterClient(m_client);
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
