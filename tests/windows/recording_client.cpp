// A stand-in for the Korvimbale client and its setup program on Windows.
//
// As the client, it records what it was started with: its command line, exactly as the system
// gives it, the arguments its C runtime split it into (one "argv[i]=" line each), and the
// hand-off file that its one argument names. With QUORB_TEST_RECORD_DIR set (a Windows path) it
// writes the record to a file of its own there, start-<pid>.txt (whole, by a rename, so a reader
// never sees half of it).
//
// Started under the name KorvimbaleSetup.exe it is the setup program instead: it records
// setup-<pid>.txt, installs a copy of itself (or of $QUORB_TEST_SETUP_INSTALLS) as
// "<Program Files>\Korvimbale Updated\korvimbale client.exe", registers that path as EXEPATH
// under HKEY_LOCAL_MACHINE\Software\Ardenvolke\Korvimbale (the 64-bit view; the 32-bit view,
// as a 32-bit installer does, with QUORB_TEST_SETUP_VIEW=32), and exits with
// $QUORB_TEST_SETUP_EXIT (default 0).
//
// With QUORB_TEST_INHERIT_INTO set (a program's Windows path) it is the program that starts the
// launcher instead: it opens its own file as an inheritable handle, names the handle in
// QUORB_TEST_INHERITED, starts a copy of itself with inheritance on (which records, as
// "handles-probe", that such a handle does pass to a child), then that program the same way, and
// returns its exit code. The setup program and the client record ("handles-setup",
// "handles-client") whether that handle reached them.
#include <windows.h>

#include <shlobj.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string ReadWholeFile(const std::string& path, bool& readable) {
  readable = false;
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string content;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) content.append(buffer, got);
  CloseHandle(file);
  readable = true;
  return content;
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
  const HANDLE file =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                  written == content.size();
  CloseHandle(file);
  return ok;
}

void Publish(const std::string& kind, const std::string& text) {
  const std::string dir = Env("QUORB_TEST_RECORD_DIR");
  if (dir.empty()) return;
  const std::string target = dir + "\\" + kind + "-" + std::to_string(GetCurrentProcessId()) + ".txt";
  const std::string part = target + ".part";
  if (WriteWholeFile(part, text)) MoveFileExA(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::string ModulePath() {
  char path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  return std::string(path, n < sizeof(path) ? n : 0);
}

bool EndsWithNoCase(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text.c_str() + text.size() - end.size(),
                        static_cast<int>(end.size()), end.c_str(), static_cast<int>(end.size())) == CSTR_EQUAL;
}

int RunAsSetup() {
  Publish("setup", "command line=" + std::string(GetCommandLineA()) + "\n");
  char program_files[MAX_PATH];
  if (FAILED(SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, program_files))) return 90;
  std::string source = Env("QUORB_TEST_SETUP_INSTALLS");
  if (source.empty()) source = ModulePath();
  const std::string folder = std::string(program_files) + "\\Korvimbale Updated";
  const std::string client = folder + "\\korvimbale client.exe";
  CreateDirectoryA(folder.c_str(), nullptr);
  if (!CopyFileA(source.c_str(), client.c_str(), FALSE)) return 91;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Ardenvolke\\Korvimbale", 0, nullptr, 0,
                      KEY_SET_VALUE | (Env("QUORB_TEST_SETUP_VIEW") == "32" ? KEY_WOW64_32KEY : KEY_WOW64_64KEY),
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return 92;
  }
  RegSetValueExA(key, "EXEPATH", 0, REG_SZ, reinterpret_cast<const BYTE*>(client.c_str()),
                 static_cast<DWORD>(client.size() + 1));
  RegCloseKey(key);
  const std::string code = Env("QUORB_TEST_SETUP_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}

// With QUORB_TEST_INHERITED set: records as `kind` whether the handle it names (its value, the
// file's volume and index) is open in this process on that file.
void RecordInheritedHandle(const char* kind) {
  const std::string named = Env("QUORB_TEST_INHERITED");
  if (named.empty()) return;
  unsigned long long value = 0;
  unsigned long volume = 0;
  unsigned long high = 0;
  unsigned long low = 0;
  bool inherited = false;
  if (std::sscanf(named.c_str(), "%llx:%lx:%lx:%lx", &value, &volume, &high, &low) == 4) {
    BY_HANDLE_FILE_INFORMATION info{};
    inherited = GetFileInformationByHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)), &info) &&
                info.dwVolumeSerialNumber == volume && info.nFileIndexHigh == high && info.nFileIndexLow == low;
  }
  Publish(kind, inherited ? "inherited\n" : "not inherited\n");
}

// Starts `program` with handle inheritance on and waits for it; its exit code, or 93 when it
// could not start.
int StartInheriting(const std::string& program) {
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  std::string command_line = "\"" + program + "\"";
  if (!CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return 93;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 93;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

int RunAsStarter(const std::string& program) {
  SetEnvironmentVariableA("QUORB_TEST_INHERIT_INTO", nullptr);
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  const HANDLE held = CreateFileA(ModulePath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &inheritable,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  if (held == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(held, &info)) return 94;
  char named[96];
  std::snprintf(named, sizeof(named), "%llx:%lx:%lx:%lx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(held)),
                static_cast<unsigned long>(info.dwVolumeSerialNumber), static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  SetEnvironmentVariableA("QUORB_TEST_INHERITED", named);
  SetEnvironmentVariableA("QUORB_TEST_PROBE", "1");
  (void)StartInheriting(ModulePath());
  SetEnvironmentVariableA("QUORB_TEST_PROBE", nullptr);
  return StartInheriting(program);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = ModulePath();
  if (const std::string program = Env("QUORB_TEST_INHERIT_INTO"); !program.empty()) return RunAsStarter(program);
  if (!Env("QUORB_TEST_PROBE").empty()) {
    RecordInheritedHandle("handles-probe");
    return 0;
  }
  if (EndsWithNoCase(self, "\\KorvimbaleSetup.exe")) {
    RecordInheritedHandle("handles-setup");
    return RunAsSetup();
  }
  RecordInheritedHandle("handles-client");

  std::string record = "command line=" + std::string(GetCommandLineA()) + "\n";
  for (int i = 0; i < argc; ++i) record += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";
  // The hand-off file is the one argument after the program.
  if (argc >= 2) {
    bool readable = false;
    const std::string content = ReadWholeFile(argv[1], readable);
    record += std::string("--- hand-off file") + (readable ? "" : " (unreadable)") + "\n" + content;
  }
  Publish("start", record);
  return 0;
}
