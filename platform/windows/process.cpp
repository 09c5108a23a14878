#include "platform/process.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cstring>
#include <string>

#include "platform/windows/handles.h"

namespace quorb {

bool AppendCommandLineArgument(char* command_line, std::size_t size, const char* argument) {
  std::string line = command_line;
  if (!line.empty()) line += ' ';
  // A program splits its command line at blanks and tabs outside quotes (the C runtime's rules,
  // which CommandLineToArgvW shares): a path with a blank needs quotes to stay one argument.
  if (*argument != '\0' && std::strpbrk(argument, " \t\"") == nullptr) {
    line += argument;
  } else {
    line += '"';
    std::size_t backslashes = 0;
    for (const char* c = argument;; ++c) {
      if (*c == '\0') {
        // Backslashes before the closing quote would escape it.
        line.append(backslashes * 2, '\\');
        break;
      }
      if (*c == '\\') {
        ++backslashes;
        continue;
      }
      if (*c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += *c;
      // A double-byte character's second byte may look like a backslash (code page 932): it is
      // part of the character, not an escape.
      if (IsDBCSLeadByte(static_cast<BYTE>(*c)) && c[1] != '\0') line += *++c;
    }
    line += '"';
  }
  if (line.size() >= size) return false;
  std::memcpy(command_line, line.c_str(), line.size() + 1);
  return true;
}

BOOL StartProgramElevated(const char* path, const char* parameters, PROCESS_INFORMATION* info) {
  // The shell may hand the start to extensions that need COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOA start{};
  start.cbSize = sizeof(start);
  // The process handle, to wait for the program's end; no error box of the shell's own (the
  // launcher tells the user itself); done before the call returns.
  start.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  start.lpVerb = "runas";
  start.lpFile = path;
  start.lpParameters = parameters;
  start.nShow = SW_SHOW;
  BOOL started = ShellExecuteExA(&start);
  DWORD error = started ? ERROR_SUCCESS : GetLastError();
  if (started && start.hProcess == nullptr) {
    // Nothing to wait for: the update could not tell when its setup ends.
    started = FALSE;
    error = ERROR_INVALID_HANDLE;
  }
  if (SUCCEEDED(com)) CoUninitialize();
  if (!started) {
    SetLastError(error);
    return FALSE;
  }
  *info = PROCESS_INFORMATION{};
  info->hProcess = start.hProcess;
  info->dwProcessId = GetProcessId(start.hProcess);
  return TRUE;
}

}  // namespace quorb
