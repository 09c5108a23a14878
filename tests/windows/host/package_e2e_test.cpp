// The Windows package: the installer that packaging/windows/make-package makes, installed and
// uninstalled silently under wine64 in a fresh machine (its files, Start-menu shortcut and
// uninstall entry, and the installed launcher started from the shortcut's target); its
// Authenticode signatures checked by osslsigncode under the test root; and what make-package
// says and leaves of a build that is not signed or whose signing settings are wrong.
//
// Wine keeps no access lists, so the Users group's rights on LauncherParam.ini and on the
// machine's Users folder in ProgramData, and that folder's owner, are not seen here: under wine
// icacls does nothing and reports success.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/windows/host/wine_fixture.h"

namespace quorb::testing {
namespace {

constexpr char kUninstallKey[] = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QuorbLauncher";
constexpr char kShortcut[] = "ProgramData/Microsoft/Windows/Start Menu/Programs/Korvimbale.lnk";
constexpr char kInstallFolder[] = "C:\\Program Files\\QuorbLauncher";
constexpr char kClientPath[] = "Program Files/Korvimbale/korvimbale.exe";
constexpr char kUsersFolder[] = "ProgramData/QuorbLauncher/Users";
constexpr char kPackagePassword[] = "test package password";
constexpr char kUnsignedLine[] =
    "make-package: the programs are unsigned: set QUORB_WINDOWS_SIGN_PKCS12 and QUORB_WINDOWS_SIGN_PASSWORD_FILE to "
    "sign them";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::uint32_t Le(const std::string& data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
  return value;
}

// What a shell link (.lnk) points at, read as Windows writes the file: the local path of its
// link information, and the working folder and icon of its strings.
struct ShellLink {
  std::string target, working_dir, icon;
};

std::optional<ShellLink> ReadShellLink(const std::string& data) {
  constexpr std::uint32_t kHasIdList = 0x1, kHasLinkInfo = 0x2, kIsUnicode = 0x80;
  if (data.size() < 0x4C || Le(data, 0, 4) != 0x4C) return std::nullopt;
  const std::uint32_t flags = Le(data, 0x14, 4);
  std::size_t at = 0x4C;
  if (flags & kHasIdList) {
    if (at + 2 > data.size()) return std::nullopt;
    at += 2 + Le(data, at, 2);
  }
  ShellLink link;
  if (flags & kHasLinkInfo) {
    if (at + 28 > data.size()) return std::nullopt;
    const std::uint32_t size = Le(data, at, 4);
    if (size < 28 || at + size > data.size()) return std::nullopt;
    const std::string info = data.substr(at, size);
    auto text_at = [&](std::uint32_t offset) {
      return offset < info.size() ? std::string(info.c_str() + offset) : std::string();
    };
    if (Le(info, 8, 4) & 0x1) link.target = text_at(Le(info, 16, 4)) + text_at(Le(info, 24, 4));
    at += size;
  }
  // The strings in their order: name, relative path, working folder, arguments, icon.
  std::vector<std::string> strings;
  for (std::uint32_t bit = 0x4; bit <= 0x40; bit <<= 1) {
    std::string text;
    if (flags & bit) {
      if (at + 2 > data.size()) return std::nullopt;
      const std::size_t count = Le(data, at, 2);
      const std::size_t unit = (flags & kIsUnicode) ? 2 : 1;
      at += 2;
      if (at + count * unit > data.size()) return std::nullopt;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t ch = Le(data, at + i * unit, static_cast<int>(unit));
        text += ch < 0x80 ? static_cast<char>(ch) : '?';
      }
      at += count * unit;
      // Wine counts the terminating NUL too.
      while (!text.empty() && text.back() == '\0') text.pop_back();
    }
    strings.push_back(text);
  }
  link.working_dir = strings[2];
  link.icon = strings[4];
  return link;
}

// The fixed file and product version of a VS_VERSIONINFO block, as "a.b.c.d" each.
std::pair<std::string, std::string> FixedVersions(const std::string& block) {
  const std::string signature("\xBD\x04\xEF\xFE", 4);
  const std::size_t at = block.find(signature);
  if (at == std::string::npos || at + 24 > block.size()) return {};
  auto text = [&](std::size_t ms_at) {
    const std::uint32_t ms = Le(block, ms_at, 4), ls = Le(block, ms_at + 4, 4);
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
           std::to_string(ls & 0xFFFF);
  };
  return {text(at + 8), text(at + 16)};
}

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (const char ch : ascii) {
    out += ch;
    out += '\0';
  }
  return out;
}

std::string HostEnvPath() { return "PATH=/usr/bin:/bin"; }

// make-package run as an operator runs it, with exactly `env` beside PATH, HOME and TMPDIR.
ProcessResult MakePackage(const std::string& home, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"/bin/bash", std::string(QUORB_SOURCE_DIR) + "/packaging/windows/make-package"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> full_env = {HostEnvPath(), "HOME=" + home, "TMPDIR=" + home};
  full_env.insert(full_env.end(), env.begin(), env.end());
  return RunProcess(argv, full_env, 300);
}

ProcessResult Verify(const std::string& program, const std::string& root) {
  return RunProcess({"/usr/bin/osslsigncode", "verify", "-CAfile", root, "-in", program}, {HostEnvPath()});
}

std::string Resource(const std::string& program, int type) {
  const ProcessResult out =
      RunProcess({"/usr/bin/wrestool", "-x", "--raw", "-t", std::to_string(type), program}, {HostEnvPath()});
  EXPECT_EQ(out.exit_code, 0) << program << ": " << out.err;
  return out.out;
}

class WinePackageTest : public WineLauncherTest {
 protected:
  ProcessResult Wine(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Config().wine64};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, Env(), 180);
  }

  void Install(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {WindowsPath(Config().package), "/S"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult install = Wine(argv);
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  }

  // The uninstall entry's values by name: {type, data}. Empty when there is no entry.
  std::map<std::string, std::pair<std::string, std::string>> UninstallEntry() {
    std::map<std::string, std::pair<std::string, std::string>> values;
    const ProcessResult reg = Wine({"reg", "query", kUninstallKey, "/reg:64"});
    if (reg.exit_code != 0) {
      EXPECT_NE((reg.out + reg.err).find("Unable to find"), std::string::npos) << reg.out << reg.err;
      return values;
    }
    for (const std::string& line : Lines(reg.out)) {
      const auto type_at = line.find("    REG_");
      if (!line.starts_with("    ") || type_at == std::string::npos || type_at < 4) continue;
      const auto data_at = line.find("    ", type_at + 4);
      const std::string type =
          line.substr(type_at + 4, data_at == std::string::npos ? std::string::npos : data_at - type_at - 4);
      values[line.substr(4, type_at - 4)] = {type, data_at == std::string::npos ? "" : line.substr(data_at + 4)};
    }
    return values;
  }

  // Runs the entry's QuietUninstallString as a deployment tool does, and returns when the command
  // does: run in place, the uninstaller has done its work by then.
  void UninstallQuietly(const std::string& install_folder) {
    const auto entry = UninstallEntry();
    ASSERT_TRUE(entry.contains("QuietUninstallString"));
    const std::string command = entry.at("QuietUninstallString").second;
    const std::string program = install_folder + "\\Uninstall.exe";
    ASSERT_EQ(command, "\"" + program + "\" /S _?=" + install_folder);
    // wine64 joins its arguments with blanks and quotes only those that hold one: the program and
    // the words after it, one by one, give the entry's command line as it is (_?= takes the rest
    // of the line, blanks and all, unquoted).
    std::vector<std::string> argv = {program};
    std::istringstream words(command.substr(program.size() + 2));
    for (std::string word; words >> word;) argv.push_back(word);
    const ProcessResult uninstall = Wine(argv);
    ASSERT_EQ(uninstall.exit_code, 0) << uninstall.out << uninstall.err;
  }

  // The paths the system deletes at its next restart: its PendingFileRenameOperations, pairs of a
  // path and an empty target that "reg query" shows joined by "\0", each path here without the
  // "\??\" before it and a folder's last backslash. A pair that renames shows as "<path> -> <target>".
  std::vector<std::string> DeletedAtRestart() {
    std::vector<std::string> paths;
    const ProcessResult reg = Wine({"reg", "query", "HKLM\\System\\CurrentControlSet\\Control\\Session Manager", "/v",
                                    "PendingFileRenameOperations", "/reg:64"});
    if (reg.exit_code != 0) {
      EXPECT_NE((reg.out + reg.err).find("Unable to find"), std::string::npos) << reg.out << reg.err;
      return paths;
    }
    const std::string type = "    REG_MULTI_SZ    ";
    std::vector<std::string> items;
    for (const std::string& line : Lines(reg.out)) {
      const auto at = line.find(type);
      if (at == std::string::npos) continue;
      const std::string data = line.substr(at + type.size());
      for (std::size_t from = 0;;) {
        const auto end = data.find("\\0", from);
        items.push_back(data.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos) break;
        from = end + 2;
      }
    }
    for (std::size_t i = 0; i < items.size(); i += 2) {
      std::string path = items[i];
      if (path.starts_with("\\??\\")) path.erase(0, 4);
      if (path.ends_with("\\")) path.pop_back();
      const std::string target = i + 1 < items.size() ? items[i + 1] : "(none)";
      paths.push_back(target.empty() ? path : path + " -> " + target);
    }
    return paths;
  }

  // The machine restarts, as far as files go: wine carries out what was left for the restart.
  // (Its output into a file: the system's processes it starts would hold a pipe open.)
  void Restart() {
    const std::string log = m_dir.Join("restart.out");
    BackgroundProcess restart({Config().wine64, "wineboot", "-r"}, Env(), log);
    ASSERT_EQ(restart.Wait(180), std::optional<int>(0)) << ReadFile(log);
  }

  std::optional<ShellLink> Shortcut() { return ReadShellLink(ReadFile(DriveC(kShortcut))); }
};

TEST_F(WinePackageTest, InstallsSilentlyStartsTheClientFromItsShortcutAndUninstallsLeavingTheClient) {
  Install();

  const std::string folder = DriveC("Program Files/QuorbLauncher");
  EXPECT_EQ(ListDir(folder), (std::vector<std::string>{"QuorbLauncher.exe", "Uninstall.exe"}));
  struct stat client_folder {};
  ASSERT_EQ(::stat(DriveC("Program Files/Korvimbale").c_str(), &client_folder), 0);
  EXPECT_TRUE(S_ISDIR(client_folder.st_mode));
  // The one file of the client's that every user may write: its content comes with the first run.
  EXPECT_EQ(ListDir(DriveC("Program Files/Korvimbale")), std::vector<std::string>{"LauncherParam.ini"});
  EXPECT_EQ(ReadFile(DriveC("Program Files/Korvimbale/LauncherParam.ini")), "");
  // Where a user whose own folders' names the code page cannot write gets one of the machine's.
  EXPECT_EQ(ListDir(DriveC(kUsersFolder)), std::vector<std::string>{});
  EXPECT_EQ(ListDir(DriveC("ProgramData/QuorbLauncher")), std::vector<std::string>{"Users"});

  const std::string launcher = std::string(kInstallFolder) + "\\QuorbLauncher.exe";
  const std::optional<ShellLink> link = Shortcut();
  ASSERT_TRUE(link.has_value()) << "no shortcut at " << kShortcut;
  EXPECT_EQ(link->target, launcher);
  EXPECT_EQ(link->working_dir, kInstallFolder);
  EXPECT_EQ(link->icon, launcher);

  const auto entry = UninstallEntry();
  const std::string uninstaller = "\"" + std::string(kInstallFolder) + "\\Uninstall.exe\"";
  const std::map<std::string, std::pair<std::string, std::string>> expected_strings = {
      {"DisplayName", {"REG_SZ", "QuorbLauncher"}},
      {"DisplayVersion", {"REG_SZ", Config().version}},
      {"Publisher", {"REG_SZ", "QuorbLauncher developers"}},
      {"DisplayIcon", {"REG_SZ", launcher + ",0"}},
      {"InstallLocation", {"REG_SZ", kInstallFolder}},
      {"UninstallString", {"REG_SZ", uninstaller}},
      {"QuietUninstallString", {"REG_SZ", uninstaller + " /S _?=" + kInstallFolder}},
      {"NoModify", {"REG_DWORD", "0x1"}},
      {"NoRepair", {"REG_DWORD", "0x1"}},
  };
  for (const auto& [name, value] : expected_strings) {
    EXPECT_TRUE(entry.contains(name) && entry.at(name) == value)
        << name << ": " << (entry.contains(name) ? entry.at(name).first + " " + entry.at(name).second : "missing");
  }
  ASSERT_TRUE(entry.contains("EstimatedSize"));
  EXPECT_EQ(entry.at("EstimatedSize").first, "REG_DWORD");
  // In KiB: the launcher and the uninstaller.
  const unsigned long kib = std::stoul(entry.at("EstimatedSize").second, nullptr, 16);
  const std::size_t bytes = ReadFile(folder + "/QuorbLauncher.exe").size() + ReadFile(folder + "/Uninstall.exe").size();
  EXPECT_GE(kib, bytes / 1024) << entry.at("EstimatedSize").second;
  EXPECT_LE(kib, bytes / 1024 + 2) << entry.at("EstimatedSize").second;

  // Both installed programs carry the test publisher's signature.
  for (const char* name : {"QuorbLauncher.exe", "Uninstall.exe"}) {
    const ProcessResult verify = Verify(folder + "/" + name, Config().pki + "/root.pem");
    EXPECT_EQ(verify.exit_code, 0) << name << ": " << verify.out << verify.err;
  }

  // The user starts the shortcut's target: the installed launcher fetches the parameter file into
  // the client's folder and starts the current client with its hand-off file.
  InstallClient(Config().client, kClientPath);  // file version 1.2.0.1
  ServeParams(
      "[PARAM]\r\nTITLE=Korvimbale Player\r\nQUORBVERSION=1,2,0,0\r\nQUORBSETUP=http://127.0.0.1/never.exe\r\n");
  RunOptions options;
  options.program = link->target;
  const Run run = RunLauncher(options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.windows, std::vector<SeenWindow>{});
  const std::vector<std::string> starts = Records("start", 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].starts_with("command line=\"C:\\Program Files\\Korvimbale\\korvimbale.exe\" " + m_tempWindows +
                                    "\\Qrb"))
      << starts[0];
  const std::string params = ReadFile(DriveC("Program Files/Korvimbale/LauncherParam.ini"));
  EXPECT_TRUE(params.starts_with("[PARAM]\r\nTITLE=Korvimbale Player")) << params;
  const std::string client = ReadFile(DriveC(kClientPath));

  UninstallQuietly(kInstallFolder);
  // When the command returns, the launcher, its shortcut and the entry are gone; the uninstaller,
  // which was running, and its folder are left to the system, which deletes them at the restart.
  const std::string install_folder = kInstallFolder;
  EXPECT_EQ(ListDir(folder), std::vector<std::string>{"Uninstall.exe"});
  EXPECT_EQ(DeletedAtRestart(), (std::vector<std::string>{install_folder + "\\Uninstall.exe", install_folder}));
  EXPECT_FALSE(FileExists(DriveC(kShortcut)));
  EXPECT_TRUE(UninstallEntry().empty());
  EXPECT_FALSE(FileExists(DriveC("ProgramData/QuorbLauncher")));
  Restart();
  EXPECT_FALSE(FileExists(folder));
  EXPECT_EQ(DeletedAtRestart(), std::vector<std::string>{});
  // The client's folder, its files and its registration are the client's.
  EXPECT_EQ(ListDir(DriveC("Program Files/Korvimbale")),
            (std::vector<std::string>{"LauncherParam.ini", "korvimbale.exe"}));
  EXPECT_EQ(ReadFile(DriveC("Program Files/Korvimbale/LauncherParam.ini")), params);
  EXPECT_EQ(ReadFile(DriveC(kClientPath)), client);
  EXPECT_EQ(RegisteredExePath(), "C:\\Program Files\\Korvimbale\\korvimbale.exe");
}

// A user may put a link or junction in ProgramData before the install, at either level's name:
// the install ends as one that cannot make the Users folder, and makes nothing in, and grants
// nothing on, the folder the link leads to. (Wine shows a Unix symbolic link as a reparse point.)
TEST_F(WinePackageTest, ALinkAtEitherLevelOfTheUsersFolderEndsTheInstallWithNothingMadeWhereItLeads) {
  struct Case {
    const char* what;
    const char* link;
  };
  const Case cases[] = {
      {"a link at QuorbLauncher", "ProgramData/QuorbLauncher"},
      {"a link at Users", kUsersFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string elsewhere = DriveC("users/Public/elsewhere");
    MakeDirs(elsewhere);
    WriteFile(elsewhere + "/kept.txt", "kept\n");
    MakeDirs(DriveC("ProgramData"));
    if (std::string(c.link) == kUsersFolder) MakeDirs(DriveC("ProgramData/QuorbLauncher"));
    std::filesystem::create_directory_symlink(elsewhere, DriveC(c.link));
    const ProcessResult install = Wine({WindowsPath(Config().package), "/S"});
    // 1603, of which wine passes on the low byte.
    EXPECT_EQ(install.exit_code, 1603 & 0xff) << install.out << install.err;
    EXPECT_EQ(ListDir(elsewhere), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(ReadFile(elsewhere + "/kept.txt"), "kept\n");
    NewMachine();
  }
}

TEST_F(WinePackageTest, AnUpdateInstallsWhereTheLastInstallWentAndTheUninstallerLeavesOthersFiles) {
  // A folder of the administrator's choosing. (No blank: wine would quote the argument, and /D=
  // takes the rest of the command line as it is, quotes included.)
  const std::string chosen = "C:\\Apps\\QuorbLauncher";
  const std::string folder = DriveC("Apps/QuorbLauncher");
  Install({"/D=" + chosen});
  ASSERT_EQ(ListDir(folder), (std::vector<std::string>{"QuorbLauncher.exe", "Uninstall.exe"}));
  const std::string first = ReadFile(folder + "/QuorbLauncher.exe");
  // The next version's installer, given no folder, replaces the launcher in the same place.
  WriteFile(folder + "/QuorbLauncher.exe", "the last version");
  Install();
  EXPECT_FALSE(FileExists(DriveC("Program Files/QuorbLauncher")));
  EXPECT_EQ(ReadFile(folder + "/QuorbLauncher.exe"), first);
  const auto entry = UninstallEntry();
  ASSERT_TRUE(entry.contains("InstallLocation"));
  EXPECT_EQ(entry.at("InstallLocation").second, chosen);
  EXPECT_EQ(entry.at("QuietUninstallString").second, "\"" + chosen + "\\Uninstall.exe\" /S _?=" + chosen);
  const std::optional<ShellLink> link = Shortcut();
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->target, chosen + "\\QuorbLauncher.exe");

  // What someone else put into the launcher's folder stays, and with it the folder; so does a
  // user's own folder of the machine, with what it holds.
  WriteFile(folder + "/notes.txt", "mine");
  const std::string own = DriveC(kUsersFolder) + "/S-1-5-21-1-2-3-1001";
  MakeDirs(own);
  WriteFile(own + "/KorvimbaleSetup.partial.ini", "[KEPT]\r\n");
  UninstallQuietly(chosen);
  EXPECT_EQ(ListDir(folder), (std::vector<std::string>{"Uninstall.exe", "notes.txt"}));
  EXPECT_EQ(DeletedAtRestart(), (std::vector<std::string>{chosen + "\\Uninstall.exe", chosen}));
  EXPECT_EQ(ReadFile(own + "/KorvimbaleSetup.partial.ini"), "[KEPT]\r\n");
  EXPECT_FALSE(FileExists(DriveC(kShortcut)));
  EXPECT_TRUE(UninstallEntry().empty());
  Restart();
  EXPECT_EQ(ListDir(folder), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(DeletedAtRestart(), std::vector<std::string>{});
}

// A value of the Windows build's CMake cache; empty when it has none.
std::string CacheValue(const std::string& name) {
  for (const std::string& line : Lines(ReadFile(Config().build + "/CMakeCache.txt"))) {
    const auto colon = line.find(':');
    const auto equals = line.find('=');
    if (colon != std::string::npos && equals != std::string::npos && colon < equals && line.substr(0, colon) == name) {
      return line.substr(equals + 1);
    }
  }
  return {};
}

TEST_F(WinePackageTest, AnOperatorsPackageSettingsReachTheInstallerAndItsEntry) {
  // An operator's build, configured as scripts/build-windows configures one; a publisher whose
  // name NSIS would otherwise read as a variable and the end of a string.
  const std::string publisher = "Example \"Games\" $1 $$";
  const std::string build = m_dir.Join("operator-build");
  const char* curl_env = std::getenv("CURL_ROOT");
  const std::string curl = !CacheValue("CURL_ROOT").empty() ? CacheValue("CURL_ROOT") : curl_env ? curl_env : "";
  ASSERT_FALSE(curl.empty()) << "the Windows build names no CURL_ROOT";
  const ProcessResult configure =
      RunProcess({"/usr/bin/cmake", "-S", QUORB_SOURCE_DIR, "-B", build, "-G", "Ninja",
                  "-DCMAKE_TOOLCHAIN_FILE=" + std::string(QUORB_SOURCE_DIR) + "/cmake/mingw-w64-x86_64.cmake",
                  "-DCMAKE_BUILD_TYPE=Release", "-DQUORB_BUILD_TESTS=OFF", "-DCURL_ROOT=" + curl,
                  "-DQUORB_PACKAGE_NAME=examplelauncher", "-DQUORB_PACKAGE_VERSION_SUFFIX=example1",
                  "-DQUORB_PACKAGE_MAINTAINER=" + publisher + " <packages@example.com>"},
                 {HostEnvPath(), "HOME=" + m_home, "TMPDIR=" + m_tmp}, 300);
  ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
  EXPECT_NE(configure.out.find("QuorbLauncher Windows package: QuorbLauncher (examplelauncher) " + Config().version +
                               "+example1, publisher " + publisher),
            std::string::npos)
      << configure.out;

  // Its package, of the tests' launcher, so that it needs no build of its own.
  const std::string installer = m_dir.Join("QuorbLauncherSetup-" + Config().version + ".exe");
  const ProcessResult made = MakePackage(m_home, {build, "--launcher", Config().launcher, "--out", installer});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  const std::string version = Resource(installer, 16);
  EXPECT_EQ(FixedVersions(version), std::make_pair(Config().version, Config().version));
  for (const std::string& text : {Config().version + "+example1", publisher, "Copyright (C) " + publisher}) {
    EXPECT_NE(version.find(Utf16(text)), std::string::npos) << text;
  }

  const ProcessResult install = Wine({WindowsPath(installer), "/S"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  const auto entry = UninstallEntry();
  const std::map<std::string, std::string> expected = {{"DisplayName", "QuorbLauncher (examplelauncher)"},
                                                       {"DisplayVersion", Config().version + "+example1"},
                                                       {"Publisher", publisher}};
  for (const auto& [name, value] : expected) {
    EXPECT_TRUE(entry.contains(name) && entry.at(name).second == value)
        << name << ": " << (entry.contains(name) ? entry.at(name).second : "missing");
  }
}

// --- Making the package -----------------------------------------------------------------------

class PackageBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_outDir = m_dir.Join("out");
    MakeDirs(m_outDir);
    m_out = m_outDir + "/QuorbLauncherSetup-" + Config().version + ".exe";
  }
  ProcessResult Make(const std::vector<std::string>& env, const std::string& launcher = "") {
    return MakePackage(m_dir.path(),
                       {Config().build, "--launcher", launcher.empty() ? Config().launcher : launcher, "--out", m_out},
                       env);
  }
  std::string P12() const { return Config().pki + "/package-signer.p12"; }
  std::string PasswordFile() const { return Config().pki + "/package-signer.password"; }

  ScopedTempDir m_dir;
  std::string m_outDir, m_out;
};

TEST_F(PackageBuildTest, AnUnsignedBuildSaysSoAndItsInstallerCarriesTheLaunchersIconAndVersion) {
  const ProcessResult made = Make({});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  EXPECT_EQ(Lines(made.out), (std::vector<std::string>{"make-package: " + m_out, kUnsignedLine}));
  EXPECT_EQ(made.err, "");
  EXPECT_EQ(ListDir(m_outDir), std::vector<std::string>{m_out.substr(m_out.rfind('/') + 1)});

  const std::string installer = ReadFile(m_out);
  EXPECT_LT(installer.size(), 4u << 20);
  const ProcessResult verify = Verify(m_out, Config().pki + "/root.pem");
  EXPECT_NE(verify.exit_code, 0);
  EXPECT_NE((verify.out + verify.err).find("No signature found"), std::string::npos) << verify.out << verify.err;

  const std::string version = Resource(m_out, 16);
  EXPECT_EQ(FixedVersions(version), std::make_pair(Config().version, Config().version));
  for (const std::string& text :
       {std::string("QuorbLauncher"), Config().version, std::string("QuorbLauncher developers"),
        "QuorbLauncherSetup-" + Config().version + ".exe"}) {
    EXPECT_NE(version.find(Utf16(text)), std::string::npos) << text;
  }
  // The launcher's one icon image, as the resource script's icon file holds it.
  const std::string ico = ReadFile(std::string(QUORB_SOURCE_DIR) + "/res/QuorbLauncher.ico");
  ASSERT_GE(ico.size(), 22u);
  EXPECT_EQ(Resource(m_out, 3), ico.substr(Le(ico, 18, 4), Le(ico, 14, 4)));
  // Windows asks for an administrator before a per-machine install starts.
  EXPECT_NE(Resource(m_out, 24).find("level=\"requireAdministrator\""), std::string::npos);
}

TEST_F(PackageBuildTest, ASignedBuildSignsTheInstallerAndLeavesNoSecretBehind) {
  const std::string p12 = ReadFile(P12());
  const ProcessResult made =
      Make({"QUORB_WINDOWS_SIGN_PKCS12=" + P12(), "QUORB_WINDOWS_SIGN_PASSWORD_FILE=" + PasswordFile()});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  EXPECT_EQ(Lines(made.out), std::vector<std::string>{"make-package: " + m_out +
                                                      " (the launcher, the uninstaller and the installer signed with "
                                                      "package-signer.p12)"});
  EXPECT_EQ((made.out + made.err).find(kPackagePassword), std::string::npos);
  EXPECT_EQ(ListDir(m_outDir), std::vector<std::string>{m_out.substr(m_out.rfind('/') + 1)});
  EXPECT_LT(ReadFile(m_out).size(), 4u << 20);
  EXPECT_EQ(ReadFile(P12()), p12);

  // Under the test root only, and by the test publisher.
  const ProcessResult verify = Verify(m_out, Config().pki + "/root.pem");
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("CN=" + Config().publisher), std::string::npos) << verify.out;
  EXPECT_NE(Verify(m_out, Config().pki + "/other-root.pem").exit_code, 0);
  // The tests' installer was made the same way (its installed programs are checked under wine).
  const ProcessResult tests_package = Verify(Config().package, Config().pki + "/root.pem");
  EXPECT_EQ(tests_package.exit_code, 0) << tests_package.out << tests_package.err;
}

TEST_F(PackageBuildTest, WrongSigningSettingsFailClearlyAndLeaveTheLastInstaller) {
  const std::string wrong_password = m_dir.Join("wrong.password");
  // The package's password on the second line: only the first one counts.
  WriteFile(wrong_password, std::string("not the password\n") + kPackagePassword + "\n");
  const std::string p12 = "QUORB_WINDOWS_SIGN_PKCS12=" + P12();
  const std::string password = "QUORB_WINDOWS_SIGN_PASSWORD_FILE=" + PasswordFile();
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string launcher;
    std::string message;
  };
  const Case cases[] = {
      {"a key without its password", {p12}, "", "signing takes both QUORB_WINDOWS_SIGN_PKCS12 and"},
      {"a password without its key", {password}, "", "signing takes both QUORB_WINDOWS_SIGN_PKCS12 and"},
      {"a key file that is not there",
       {"QUORB_WINDOWS_SIGN_PKCS12=" + m_dir.Join("none.p12"), password},
       "",
       "QUORB_WINDOWS_SIGN_PKCS12 names no readable file"},
      {"the wrong password",
       {p12, "QUORB_WINDOWS_SIGN_PASSWORD_FILE=" + wrong_password},
       "",
       "make-package: signing the launcher failed"},
      {"a time-stamping authority that does not answer",
       {p12, password, "QUORB_WINDOWS_TIMESTAMP_URL=http://127.0.0.1:1/"},
       "",
       "make-package: signing the launcher failed"},
      {"a timestamp without a signature",
       {"QUORB_WINDOWS_TIMESTAMP_URL=http://127.0.0.1:1/"},
       "",
       "QUORB_WINDOWS_TIMESTAMP_URL is for signing"},
      {"no launcher", {}, m_dir.Join("none.exe"), "make-package: no launcher at"},
  };
  const std::string last = "the last installer";
  for (const Case& c : cases) {
    WriteFile(m_out, last);
    const ProcessResult made = Make(c.env, c.launcher);
    EXPECT_NE(made.exit_code, 0) << c.what;
    EXPECT_NE(made.err.find(c.message), std::string::npos) << c.what << ": " << made.err;
    EXPECT_EQ((made.out + made.err).find(kPackagePassword), std::string::npos) << c.what;
    EXPECT_EQ(ReadFile(m_out), last) << c.what;
    EXPECT_EQ(ListDir(m_outDir), std::vector<std::string>{m_out.substr(m_out.rfind('/') + 1)}) << c.what;
  }

  // A folder that is no Windows build has no package settings.
  const ProcessResult not_a_build = MakePackage(m_dir.path(), {m_outDir, "--launcher", Config().launcher});
  EXPECT_NE(not_a_build.exit_code, 0);
  EXPECT_NE(not_a_build.err.find("holds no package settings"), std::string::npos) << not_a_build.err;
}

}  // namespace
}  // namespace quorb::testing
