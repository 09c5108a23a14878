// The update path on a machine shared with other users, through the executable: another local
// user (made by the test), a stopped launcher, a server that sends two bytes a second, signals,
// a temporary folder mounted noexec, a /tmp full of squatted names, and the operator's log at a
// name that another user reached first.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/messages.h"
#include "tests/support/signing.h"

namespace quorb::testing {
namespace {

const std::string kDialogLine = DialogLine();
constexpr const char* kUpdateFailed = kUpdateFailedLine;
constexpr const char* kFetchFailed = kFetchFailedLine;

using Clock = std::chrono::steady_clock;

// A local user of the machine, made for one test with useradd and removed with userdel.
class LocalUser {
 public:
  explicit LocalUser(const std::string& role) {
    if (::geteuid() != 0) {
      m_whyNot = "making a second user needs root";
      return;
    }
    m_name = "qrb" + role + std::to_string(::getpid() % 100000);
    const ProcessResult made = RunProcess({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", m_name},
                                          {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    const passwd* entry = ::getpwnam(m_name.c_str());
    if (made.exit_code != 0 || entry == nullptr) {
      m_whyNot = "useradd failed: " + made.err;
      m_name.clear();
      return;
    }
    m_uid = entry->pw_uid;
    m_gid = entry->pw_gid;
  }
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;
  ~LocalUser() {
    if (!m_name.empty()) (void)RunProcess({"/usr/sbin/userdel", "-f", m_name}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  }

  [[nodiscard]] bool made() const { return !m_name.empty(); }
  [[nodiscard]] const std::string& why_not() const { return m_whyNot; }
  [[nodiscard]] uid_t uid() const { return m_uid; }
  // `argv` run as this user, with no groups of root's.
  [[nodiscard]] std::vector<std::string> As(std::vector<std::string> argv) const {
    std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                                        "--regid=" + std::to_string(m_gid), "--clear-groups", "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
  }
  // Gives `path`, and all below it, to this user.
  void Own(const std::string& path) const {
    std::error_code ec;
    ASSERT_EQ(::lchown(path.c_str(), m_uid, m_gid), 0) << path;
    if (!std::filesystem::is_directory(path, ec)) return;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      ASSERT_EQ(::lchown(it->path().c_str(), m_uid, m_gid), 0) << it->path();
    }
  }

 private:
  std::string m_name;
  std::string m_whyNot;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
};

// A program started in the background whose standard error is read as it comes.
class Running {
 public:
  // `close_stderr`: its standard error is a pipe that nobody reads (closed at once).
  Running(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool close_stderr = false) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    m_pid = StartProcess(argv, env, -1, err_pipe[1]);
    ::close(err_pipe[1]);
    if (m_pid < 0) {
      ::close(err_pipe[0]);
      return;
    }
    if (close_stderr) {
      ::close(err_pipe[0]);
    } else {
      m_errFd = err_pipe[0];
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (m_pid > 0 && !m_ended) {
      ::kill(m_pid, SIGKILL);
      ::kill(m_pid, SIGCONT);
      (void)Finish(10);
    }
    if (m_errFd >= 0) ::close(m_errFd);
  }

  [[nodiscard]] pid_t pid() const { return m_pid; }

  // Reads standard error until it holds `text` or `seconds` pass; true when it does.
  bool WaitForErr(const std::string& text, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (m_err.find(text) == std::string::npos) {
      if (Clock::now() > deadline || !ReadSome(100)) return m_err.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the end (killing it after `seconds`); exit_code -1 when it did not exit normally.
  ProcessResult Finish(int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
      (void)ReadSome(50);
      const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
      if (got == m_pid) break;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "did not end within " << seconds << " s";
        ::kill(m_pid, SIGKILL);
        ::kill(m_pid, SIGCONT);
        ::waitpid(m_pid, &status, 0);
        break;
      }
    }
    while (ReadSome(50)) {
    }
    m_ended = true;
    ProcessResult result;
    result.err = m_err;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

 private:
  // Reads what is there within `ms`; false once standard error has ended.
  bool ReadSome(int ms) {
    if (m_errFd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return false;
    }
    pollfd fd{m_errFd, POLLIN, 0};
    if (::poll(&fd, 1, ms) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(m_errFd, buffer, sizeof(buffer));
    if (n > 0) {
      m_err.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    ::close(m_errFd);
    m_errFd = -1;
    return false;
  }

  pid_t m_pid = -1;
  int m_errFd = -1;
  bool m_ended = false;
  std::string m_err;
};

class SharedMachineTest : public LauncherTest {
 protected:
  void ServeParamsWithSetup(const std::string& setup_path = kSetupPath) {
    ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + m_server->Url(setup_path) + "\n");
  }
  // A program nobody signed, which leaves a mark when it runs.
  [[nodiscard]] std::string Unsigned(const std::string& mark) const {
    return "#!/bin/sh\necho ran > '" + m_records + "/" + mark + "'\n";
  }
  [[nodiscard]] std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"QUORB_PREFIX=" + m_prefix, "TMPDIR=" + m_tmp, "HOME=" + m_home,
                                    "QUORB_TEST_RECORD_DIR=" + m_records, "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    for (const std::string& e : extra) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& old) { return old.starts_with(name); });
      if (e.back() != '=') env.push_back(e);  // "NAME=" alone: not set at all
    }
    return env;
  }
  // The fixture's machine, home and records handed to `victim`, who runs the launcher.
  void GiveMachineTo(const LocalUser& victim) {
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    for (const std::string& d : {m_prefix, m_home, m_records, m_tmp}) victim.Own(d);
  }
};

#define REQUIRE_USER(user) \
  if (!(user).made()) GTEST_SKIP() << "no second local user: " << (user).why_not()

TEST_F(SharedMachineTest, AnotherUserSwappingTheUpdatesFolderNeverGetsTheirProgramRun) {
  LocalUser victim("vic");
  LocalUser attacker("atk");
  REQUIRE_USER(victim);
  REQUIRE_USER(attacker);
  if (!FileExists("/usr/bin/python3")) GTEST_SKIP() << "no python3 for the attacker's loop";
  GiveMachineTo(victim);
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup();

  // Temporary folders another user can write to: without the sticky bit, one the other user made
  // first (as `export TMPDIR=/tmp/$USER` often finds), and a sticky one as /tmp is.
  struct Folder {
    const char* what;
    std::string path;
    mode_t mode;
    bool attackers;
  };
  const Folder folders[] = {
      {"writable by all, not sticky", m_dir.Join("open tmp"), 0777, false},
      {"the other user's", m_dir.Join("their tmp"), 0755, true},
      {"sticky, writable by all", m_dir.Join("sticky tmp"), 01777, false},
  };
  for (const Folder& f : folders) {
    MakeDirs(f.path);
    ASSERT_EQ(::chmod(f.path.c_str(), f.mode), 0);
    if (f.attackers) attacker.Own(f.path);
  }
  // The attacker's own folder with their program in it, swapped in for each update folder that
  // appears (renameat2 RENAME_EXCHANGE, in a loop), in every folder above.
  const std::string evil = m_dir.Join("evil");
  MakeDirs(evil);
  WriteFile(evil + "/KorvimbaleSetup.exe", Unsigned("unsigned-ran"), 0755);
  attacker.Own(evil);
  ASSERT_EQ(::chmod(m_records.c_str(), 0777), 0);  // where their program would leave its mark
  std::string loop =
      "import ctypes, os, sys\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "folders = sys.argv[2:]\n"
      "for f in folders:\n"
      "    os.makedirs(os.path.join(f, 'evil'), exist_ok=True)\n"
      "    open(os.path.join(f, 'evil', 'KorvimbaleSetup.exe'), 'w').write(open(sys.argv[1]).read())\n"
      "    os.chmod(os.path.join(f, 'evil', 'KorvimbaleSetup.exe'), 0o755)\n"
      "while True:\n"
      "    for f in folders:\n"
      "        try: names = os.listdir(f)\n"
      "        except OSError: continue\n"
      "        for n in names:\n"
      "            if n.startswith('KorvimbaleUpdate.'):\n"
      "                libc.renameat2(-100, os.path.join(f, n).encode(), -100, os.path.join(f, 'evil').encode(), 2)\n";
  // A folder where the swaps can be seen to work: an update folder of the victim's, made there by
  // hand, soon holds the attacker's program.
  const std::string probe = m_dir.Join("probe tmp");
  MakeDirs(probe + "/KorvimbaleUpdate.probe");
  ASSERT_EQ(::chmod(probe.c_str(), 0777), 0);
  victim.Own(probe + "/KorvimbaleUpdate.probe");
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", loop, evil + "/KorvimbaleSetup.exe", probe};
  for (const Folder& f : folders) argv.push_back(f.path);
  Running swapper(attacker.As(argv), {"PATH=/usr/bin:/bin"});
  // (It swaps back and forth for as long as it runs: seen once is enough.)
  const auto swapped_by = Clock::now() + std::chrono::seconds(20);
  bool swapped = false;
  while (!swapped && Clock::now() < swapped_by) {
    swapped = FileExists(probe + "/KorvimbaleUpdate.probe/KorvimbaleSetup.exe");
    if (!swapped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(swapped) << "the attacker's swaps do not work";

  for (int round = 0; round < 50; ++round) {
    const Folder& f = folders[round % 3];
    ClearRecords();
    ::unlink((m_prefix + "/system.reg").c_str());
    const ProcessResult run = RunProcess(victim.As({QUORB_LAUNCHER}), Env({"TMPDIR=" + f.path}));
    EXPECT_FALSE(FileExists(m_records + "/unsigned-ran")) << f.what << ", round " << round << ": their program ran";
    // A verified update, whichever folder took it.
    EXPECT_EQ(run.err, kDialogLine) << f.what << ", round " << round;
    EXPECT_EQ(Records("setup", 1).size(), 1u) << f.what << ", round " << round;
  }
  ::kill(swapper.pid(), SIGKILL);
  // Nothing of the victim's updates is left; the attacker's own folders hold their program.
  std::vector<std::string> left = UpdateLeftovers();
  std::erase_if(left, [&](const std::string& path) {
    return path.ends_with("/evil/KorvimbaleSetup.exe") || path.starts_with(probe + "/");
  });
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(SharedMachineTest, APrefixAnotherUserMadeNeverStartsTheirProgram) {
  LocalUser victim("vic");
  LocalUser attacker("atk");
  REQUIRE_USER(victim);
  REQUIRE_USER(attacker);
  GiveMachineTo(victim);
  ASSERT_EQ(::chmod(m_records.c_str(), 0777), 0);
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup();
  const std::string their_program = m_dir.Join("their client");
  WriteFile(their_program, Unsigned("their-client-ran"), 0755);
  attacker.Own(their_program);

  struct Case {
    const char* what;
    std::string prefix;
    std::string owned_by_them;  // the folder the other user made
  };
  const Case cases[] = {
      // The victim's QUORB_PREFIX in a shared folder, which the other user created first.
      {"their prefix", m_dir.Join("shared/quorb"), m_dir.Join("shared/quorb")},
      // The victim's prefix, but in a folder of theirs: they can swap it for their own.
      {"a prefix in their folder", m_dir.Join("theirs/quorb"), m_dir.Join("theirs")},
  };
  for (const Case& c : cases) {
    MakeDirs(c.prefix + "/Program Files/Korvimbale");
    WriteFile(c.prefix + "/system.reg", ClientRegistration(their_program));
    attacker.Own(c.owned_by_them);
    if (c.owned_by_them != c.prefix) victim.Own(c.prefix);
    ClearRecords();
    const ProcessResult run = RunProcess(victim.As({QUORB_LAUNCHER}), Env({"QUORB_PREFIX=" + c.prefix}));
    EXPECT_FALSE(FileExists(m_records + "/their-client-ran")) << c.what << ": their program started";
    EXPECT_EQ(run.err, kFetchFailed) << c.what;
    EXPECT_TRUE(Records("start", 0).empty()) << c.what;
  }
}

// A cache folder that leads into another user's folder is not used, and nothing of the user's is
// made in there on the way: its folders are looked at before anything is made inside them.
TEST_F(SharedMachineTest, ACacheThatLinksToAnotherUsersFolderGetsNothingMadeThere) {
  LocalUser victim("vic");
  LocalUser attacker("atk");
  REQUIRE_USER(victim);
  REQUIRE_USER(attacker);
  GiveMachineTo(victim);
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup();
  const std::string theirs = m_dir.Join("their folder");
  const std::string shared = m_dir.Join("shared");
  MakeDirs(theirs);
  MakeDirs(shared);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  attacker.Own(theirs);

  struct Case {
    const char* what;
    std::string link;                // made to lead to their folder
    bool link_is_theirs;             // owned by the other user, else by the victim
    std::vector<std::string> extra;  // the run's environment beside the fixture's
    std::string err;                 // what the run shows
  };
  const Case cases[] = {
      // The victim's own ~/.cache, moved to what they took for a disk of theirs; without TMPDIR
      // the temporary folder is looked for there too, and the run has none: the parameter file has
      // nowhere of the user's own to arrive.
      {"~/.cache, the user's link", m_home + "/.cache", false, {"TMPDIR="}, kFetchFailed},
      // XDG_CACHE_HOME naming a link the other user made in a shared sticky folder.
      {"XDG_CACHE_HOME, their link", shared + "/cache", true, {"XDG_CACHE_HOME=" + shared + "/cache"}, kDialogLine},
  };
  for (const Case& c : cases) {
    ::unlink((m_prefix + "/system.reg").c_str());
    ASSERT_EQ(::symlink(theirs.c_str(), c.link.c_str()), 0) << c.what;
    if (c.link_is_theirs) {
      attacker.Own(c.link);
    } else {
      victim.Own(c.link);
    }
    ClearRecords();
    const ProcessResult run = RunProcess(victim.As({QUORB_LAUNCHER}), Env(c.extra));
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_EQ(ListDir(theirs), std::vector<std::string>{}) << c.what << ": made in their folder";
    ASSERT_EQ(::unlink(c.link.c_str()), 0) << c.what;
  }
}

TEST_F(SharedMachineTest, AnotherUserHoldingAnOldLockFileCannotStopTheUpdate) {
  LocalUser victim("vic");
  LocalUser attacker("atk");
  REQUIRE_USER(victim);
  REQUIRE_USER(attacker);
  if (!FileExists("/usr/bin/python3")) GTEST_SKIP() << "no python3 to hold the lock";
  GiveMachineTo(victim);
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup();
  // A lock file that others could open (as earlier launchers made it), held by the other user.
  const std::string lock = m_prefix + "/update.lock";
  WriteFile(lock, "", 0644);
  victim.Own(lock);
  Running holder(attacker.As({"/usr/bin/python3", "-c",
                              "import fcntl, sys, time\n"
                              "f = open(sys.argv[1])\n"
                              "fcntl.flock(f, fcntl.LOCK_EX)\n"
                              "sys.stderr.write('held\\n'); sys.stderr.flush()\n"
                              "time.sleep(300)\n",
                              lock}),
                 {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(holder.WaitForErr("held\n", 20));

  const auto start = Clock::now();
  const ProcessResult run = RunProcess(victim.As({QUORB_LAUNCHER}), Env(), 90);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(75));
  EXPECT_EQ(run.err, kDialogLine);
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  EXPECT_EQ(Records("start", 1).size(), 1u);
  // The lock is now one only the user can open.
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, victim.uid());
}

TEST_F(SharedMachineTest, ALauncherThatWasStoppedHoldingTheLockIsGivenUpOnAfterAMinute) {
  // Launcher A holds the lock in the middle of its download, and is stopped there (Ctrl-Z).
  ServeSetupHeldHalfway();
  ServeParamsWithSetup();
  RegisterClient(m_dir.Join("no client"));
  Running a({QUORB_LAUNCHER}, Env());
  ASSERT_TRUE(a.WaitForErr(kDialogLine, 20));
  WaitUntilHolding(1);
  ASSERT_EQ(m_server->Holding(), 1);
  ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);

  // B shows that it waits, at once, and gives up as a failed update.
  const auto start = Clock::now();
  Running b({QUORB_LAUNCHER}, Env());
  EXPECT_TRUE(b.WaitForErr(kDialogLine, 10)) << "the waiting launcher showed nothing";
  const ProcessResult b_run = b.Finish(90);
  const auto took = Clock::now() - start;
  EXPECT_EQ(b_run.err, std::string(kDialogLine) + kUpdateFailed);
  EXPECT_LT(took, std::chrono::seconds(75));
  EXPECT_GE(took, std::chrono::seconds(55));
  EXPECT_TRUE(Records("setup", 0).empty());
  ::kill(a.pid(), SIGKILL);
  ::kill(a.pid(), SIGCONT);
  m_server->Release();
}

TEST_F(SharedMachineTest, SquattedHandoffNamesInASharedTmpCannotKeepTheClientFromStarting) {
  if (::geteuid() != 0) GTEST_SKIP() << "a /tmp of its own needs a mount namespace, which needs root";
  if (RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"}, {}).exit_code != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here";
  }
  // A shared /tmp of the test's own (sticky, writable by all), in which every name of the form
  // Qrb<hex>.tmp is taken. The test folder is bound into it, so that the machine is still there.
  const std::string shared = m_dir.Join("shared tmp");
  MakeDirs(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  for (unsigned number = 1; number <= 0xFFFF; ++number) {
    char name[32];
    std::snprintf(name, sizeof(name), "/Qrb%X.tmp", number);
    const int fd = ::open((shared + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  const std::string inside = shared + "/" + std::filesystem::path(m_dir.path()).filename().string();
  MakeDirs(inside);
  const std::string tmp_parent = std::filesystem::path(m_dir.path()).parent_path().string();
  if (tmp_parent != "/tmp") GTEST_SKIP() << "the test folder is not in /tmp but in " << tmp_parent;
  RegisterClient(m_client);
  ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\n");
  // The launcher runs from a copy in the test folder: a checkout that lives in /tmp is hidden by
  // the /tmp of the test's own.
  const std::string launcher = m_dir.Join("QuorbLauncher");
  std::filesystem::copy_file(QUORB_LAUNCHER, launcher);
  const std::string script = "mount --bind \"$1\" \"$2\" && mount --rbind \"$3\" /tmp && exec \"$4\"";
  const ProcessResult run = RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script,
                                        "sh", m_dir.path(), inside, shared, launcher},
                                       Env({"TMPDIR="}));
  EXPECT_EQ(run.err, "");
  const auto starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  // Its hand-off file is in the user's own temporary folder.
  EXPECT_NE(starts[0].find("argv[1]=" + m_home + "/.cache/quorb/Temp/Qrb"), std::string::npos) << starts[0];
}

TEST_F(SharedMachineTest, AServerThatSendsTwoBytesASecondEndsTheRunWithinItsDeadline) {
  HttpResponse trickle;
  trickle.mode = HttpResponse::Mode::kTrickle;
  trickle.trickle_bytes = 2;
  trickle.slow_ms = 1000;
  struct Case {
    const char* what;
    const char* path;
    std::string err;
    std::chrono::seconds limit;
  };
  const Case cases[] = {
      // The parameter file, with no window on screen: its whole fetch has 30 seconds.
      {"the parameter file", kParamPath, kFetchFailed, std::chrono::seconds(35)},
      // The setup program: fewer than 16 KiB in 30 seconds is a stall.
      {"the setup program", kSetupPath, std::string(kDialogLine) + kUpdateFailed, std::chrono::seconds(40)},
  };
  RegisterClient(m_dir.Join("no client"));
  for (const Case& c : cases) {
    ServeParamsWithSetup();
    ServeSetup(SignedSetup("good"));
    trickle.body = c.path == std::string(kParamPath) ? "[PARAM]\nQUORBVERSION=1,2,0,1\n" + std::string(4096, ';')
                                                     : SignedSetup("good");
    m_server->Route(c.path, trickle);
    const auto start = Clock::now();
    const ProcessResult run = RunLauncher();
    EXPECT_LT(Clock::now() - start, c.limit) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_TRUE(Records("setup", 0).empty()) << c.what;
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(SharedMachineTest, SignalsMidDownloadEndTheRunAsACutDownloadAndLeaveNothing) {
  ServeSetupHeldHalfway();
  ServeParamsWithSetup();
  RegisterClient(m_dir.Join("no client"));
  int held_answers = 0;  // a held answer stays held, its launcher gone, until the release
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    const std::string what = strsignal(signal);
    ClearRecords();
    Running run({QUORB_LAUNCHER}, Env());
    ++held_answers;
    WaitUntilHolding(held_answers);
    ASSERT_EQ(m_server->Holding(), held_answers) << what;
    ASSERT_FALSE(FindBelow(m_dir.path(), {"KorvimbaleSetup"}).empty()) << what << ": no download under way";
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    const ProcessResult result = run.Finish(20);
    EXPECT_EQ(result.err, std::string(kDialogLine) + kUpdateFailed) << what;
    EXPECT_EQ(result.exit_code, 1) << what;
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{}) << what;
    EXPECT_TRUE(Records("setup", 0).empty()) << what;
  }
  m_server->Release();
}

TEST_F(SharedMachineTest, ARunKilledOutrightMidDownloadLeavesNothingOnceTheNextRunTakesTheLock) {
  ServeSetupHeldHalfway();
  ServeParamsWithSetup();
  RegisterClient(m_dir.Join("no client"));
  {
    Running run({QUORB_LAUNCHER}, Env());
    WaitUntilHolding(1);
    ASSERT_EQ(m_server->Holding(), 1);
    ASSERT_FALSE(FindBelow(m_dir.path(), {"KorvimbaleSetup"}).empty()) << "no download under way";
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    EXPECT_EQ(run.Finish(20).exit_code, -1);
  }
  // Killed outright, it could remove nothing itself.
  ASSERT_FALSE(UpdateLeftovers().empty());
  m_server->Release();
  ServeSetup(SignedSetup("good"));
  (void)RunLauncher();
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  EXPECT_EQ(Records("start", 1).size(), 1u);
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
}

TEST_F(SharedMachineTest, ASignalWhileTheSetupRunsWaitsForItThenEnds) {
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup();
  RegisterClient(m_dir.Join("no client"));
  Running run({QUORB_LAUNCHER}, Env({"QUORB_TEST_SETUP_SLEEP_MS=2000"}));
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (ListDir(m_records).empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  const ProcessResult result = run.Finish(20);
  // The setup program finished its work; its folder went after it, and no client was started.
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  EXPECT_EQ(result.err, std::string(kDialogLine) + kUpdateFailed);
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
  EXPECT_TRUE(Records("start", 0).empty());
}

TEST_F(SharedMachineTest, AStandardErrorNobodyReadsNeverEndsTheRun) {
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup();
  RegisterClient(m_dir.Join("no client"));
  Running run({QUORB_LAUNCHER}, Env(), /*close_stderr=*/true);
  const ProcessResult result = run.Finish(60);
  // The dialog's line found nobody to read it; the update went on and the client started.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  EXPECT_EQ(Records("start", 1).size(), 1u);
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
}

TEST_F(SharedMachineTest, ATemporaryFolderMountedNoexecStillUpdates) {
  const std::string noexec = m_dir.Join("noexec tmp");
  MakeDirs(noexec);
  if (::mount("tmpfs", noexec.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{noexec};
  ServeSetup(SignedSetup("good"));
  ServeParamsWithSetup();
  RegisterClient(m_dir.Join("no client"));
  const ProcessResult run = RunLauncher({"TMPDIR=" + noexec});
  EXPECT_EQ(run.err, kDialogLine);
  EXPECT_EQ(Records("setup", 1).size(), 1u);
  const auto starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  // The hand-off file still goes to TMPDIR: only programs cannot run there.
  EXPECT_NE(starts[0].find("argv[1]=" + noexec + "/Qrb"), std::string::npos) << starts[0];
  EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
}

TEST_F(SharedMachineTest, ABodyLargerThanTheFreeSpaceFailsBeforeItIsWritten) {
  // A small temporary folder of its own, and a setup program announced at 4 MiB: within the
  // size limit, beyond the free space.
  const std::string small = m_dir.Join("small tmp");
  MakeDirs(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string content(4u << 20, 'S');
  // Its first 64 KiB come at once, the rest never: only a download that gave up at its length
  // ends before the stall rule would end it.
  HttpResponse held;
  held.body = AppendSignature(content, OpensslSign(content, QUORB_TEST_PKI, "good"));
  held.mode = HttpResponse::Mode::kHoldAfter;
  held.hold_after = 64 * 1024;
  m_server->Route(kSetupPath, held);
  ServeParamsWithSetup();
  RegisterClient(m_dir.Join("no client"));
  const auto start = Clock::now();
  const ProcessResult run = RunLauncher({"TMPDIR=" + small});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  m_server->Release();
  EXPECT_EQ(run.err, std::string(kDialogLine) + kUpdateFailed);
  EXPECT_EQ(ListDir(small), std::vector<std::string>{});
  EXPECT_TRUE(Records("setup", 0).empty());
}

TEST_F(SharedMachineTest, TheLogIsWrittenOnlyToTheUsersOwnFileOneEscapedLinePerStep) {
  LocalUser victim("vic");
  LocalUser attacker("atk");
  REQUIRE_USER(victim);
  REQUIRE_USER(attacker);
  GiveMachineTo(victim);
  RegisterClient(m_client);
  // A current client, and a setup URL with what a terminal and a shell would read as their own:
  // the run starts the client, and the log names the URL.
  const std::string url = m_server->Url("/setup/a\x1b]0;owned\x07\x1b[2J\\b\x7f$(touch x)");
  ServeParams("[PARAM]\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + url + "\n");
  const std::string escaped_url = m_server->Url("/setup/a\\x1b]0;owned\\x07\\x1b[2J\\x5cb\\x7f$(touch x)");
  // What the victim's login shell reads, which a log written through a link would append to.
  const std::string profile = m_home + "/.profile";
  WriteFile(profile, "export PATH\n", 0644);
  victim.Own(profile);
  // A shared folder as /tmp is (root's, sticky), and one that everyone may write to without it.
  const std::string shared = m_dir.Join("shared");
  const std::string open = m_dir.Join("open");
  for (const auto& [folder, mode] : {std::pair{shared, 01777}, std::pair{open, 0777}}) {
    MakeDirs(folder);
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
  }
  const std::string two_mib = [] {
    std::string text;
    while (text.size() < (2u << 20)) text += "2026-01-01T00:00:00Z [1] old line\n";
    return text;
  }();

  struct Case {
    const char* what;
    std::string log;
    std::function<void(const std::string& log)> plant;  // what is at the log's name before the run
    bool written;                                       // whether the run's lines are there after it
    std::string older;                                  // what <log>.1 holds after it
  };
  const Case cases[] = {
      {"another user's link to the victim's profile", shared + "/link.log",
       [&](const std::string& log) {
         ASSERT_EQ(::symlink(profile.c_str(), log.c_str()), 0);
         attacker.Own(log);
       },
       false, ""},
      {"another user's file", shared + "/theirs.log",
       [&](const std::string& log) {
         WriteFile(log, "theirs\n", 0666);
         attacker.Own(log);
       },
       false, ""},
      {"another user's FIFO", shared + "/fifo.log",
       [&](const std::string& log) {
         ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
         attacker.Own(log);
       },
       false, ""},
      {"the victim's file in a folder everyone may change", open + "/victims.log",
       [&](const std::string& log) {
         WriteFile(log, "", 0600);
         victim.Own(log);
       },
       false, ""},
      {"a new log", shared + "/new.log", nullptr, true, ""},
      {"the victim's 2 MiB log", shared + "/full.log",
       [&](const std::string& log) {
         WriteFile(log, two_mib, 0600);
         victim.Own(log);
         WriteFile(log + ".1", "an older generation\n", 0600);
         victim.Own(log + ".1");
       },
       true, two_mib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.plant) c.plant(c.log);
    struct stat before {};
    ASSERT_EQ(::lstat(c.log.c_str(), &before) == 0, c.plant != nullptr);
    // A reader at the FIFO, so that a write to it would arrive rather than fail.
    const int fifo = S_ISFIFO(before.st_mode) ? ::open(c.log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    ClearRecords();
    const ProcessResult run = RunProcess(victim.As({QUORB_LAUNCHER}), Env({"QUORB_LOG=" + c.log}), 60);
    // The run itself goes on as without a log: no hang, the client started.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Records("start", 1).size(), 1u);
    EXPECT_EQ(ReadFile(profile), "export PATH\n") << "the victim's profile changed";
    if (fifo >= 0) {
      char byte = 0;
      EXPECT_LE(::read(fifo, &byte, 1), 0) << "written into the FIFO";
      ::close(fifo);
    }
    struct stat after {};
    ASSERT_EQ(::lstat(c.log.c_str(), &after), 0);
    if (!c.written) {
      // Whatever was at its name is as it was: nothing appended, nothing made in its place.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_FALSE(FileExists(c.log + ".1"));
      continue;
    }
    // The user's own, for nobody else to read; the one older generation and nothing more.
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_uid, victim.uid());
    EXPECT_EQ(after.st_mode & 07777, c.plant ? before.st_mode & 07777 : 0600u);
    EXPECT_EQ(FileExists(c.log + ".1") ? ReadFile(c.log + ".1") : "", c.older);
    EXPECT_FALSE(FileExists(c.log + ".2"));
    // One line per step, each with the time, the launcher's process id, the step and its
    // outcome, and no control character.
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[(\d+)\] (\S+ \S+) (.*))");
    std::vector<std::string> steps;
    std::string pids;
    const std::string text = ReadFile(c.log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::string::size_type at = 0;
    for (std::string::size_type end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = text.substr(at, end - at);
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
      EXPECT_EQ(std::count_if(line.begin(), line.end(), [](unsigned char b) { return b < 0x20 || b == 0x7f; }), 0)
          << line;
      if (pids.empty()) pids = match[1];
      EXPECT_EQ(match[1], pids) << line;
      steps.push_back(match[2]);
      if (match[2] == "params read") {
        EXPECT_NE(line.find("QUORBSETUP " + escaped_url), std::string::npos) << line;
      }
      if (match[2] == "version current") {
        EXPECT_NE(line.find("installed 1,2,0,1, 1,2,0,1 required"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"download done", "params read", "version current", "client started"}));
  }
}

}  // namespace
}  // namespace quorb::testing
