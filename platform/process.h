// Starting programs and waiting for them.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

#ifdef _WIN32
#include <windows.h>
#else
// Starts `application` (never searched for on a path) with `command_line`. Nonzero once the
// process exists; `info` then holds a process and a thread handle, to close with CloseHandle.
// POSIX: posix_spawn in a session of its own. argv[0] is `application` as given; when the
// command line begins with that text followed by one blank, argv[1] is all the rest, as one
// argument. The child gets the launcher's environment and folder, the null device for its
// standard input, output and error, and no other descriptor of the launcher's, whatever the
// launcher itself inherited.
BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCSTR current_directory, LPSTARTUPINFOA startup_info,
                    LPPROCESS_INFORMATION info);

// Waits for a process handle. With INFINITE it returns WAIT_OBJECT_0 once the process has ended
// (also when it had ended before), WAIT_FAILED for a handle that is not a process.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Releases a handle from CreateProcessA; the process itself runs on. Null is refused.
BOOL CloseHandle(HANDLE handle);
#endif  // _WIN32

namespace quorb {

// The two handles that CreateProcessA fills in, closed when this goes; the process runs on.
struct ScopedProcess {
  ScopedProcess() = default;
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;
  ~ScopedProcess() {
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  }
  PROCESS_INFORMATION info{};
};

// Appends `argument` to the command line in `command_line` (`size` bytes, NUL-ended), after one
// blank unless the line is empty, in the form that gives the started program exactly that text
// as one argument. False, with `command_line` as it was, when the result would not fit.
// POSIX: the text as it is: CreateProcessA gives everything after the program's text and one
// blank to the program as one argument, blanks and quotes included.
// Windows: in quotes when it holds a blank, a tab or a quote (or is empty), with a quote inside
// escaped and the backslashes before it and before the closing quote doubled, as the C runtime
// and CommandLineToArgvW split a command line; as it is otherwise.
[[nodiscard]] bool AppendCommandLineArgument(char* command_line, std::size_t size, const char* argument);

// Whether the run was asked to end. The run then ends as a cut download would: the transfer
// stops, nothing is started, and the update's folder is removed; a setup program that runs is
// waited for first.
// POSIX: SIGHUP, SIGTERM or SIGINT arrived after InstallStopSignals.
// Windows: the session ends (a logoff, a shutdown: WM_QUERYENDSESSION or WM_ENDSESSION), which
// the framework watches for from the start of AfxWinMain; the system ends the process once the
// run is over, or a few seconds after it asked.
[[nodiscard]] bool StopRequested();

#ifndef _WIN32
// Makes SIGHUP, SIGTERM and SIGINT ask the run to end (see StopRequested), and SIGPIPE harmless:
// a standard error that nobody reads must not end a run half-way. Programs the launcher starts
// get the default handling back.
void InstallStopSignals();
#endif

// The start-up information of every program the launcher starts: shown normally, nothing else.
[[nodiscard]] inline STARTUPINFOA ShownStartupInfo() {
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOW;
  return startup;
}

}  // namespace quorb
