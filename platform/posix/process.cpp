#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/native_path.h"
#include "platform/posix/process_spawn.h"

extern char** environ;

namespace {

struct ProcessHandle {
  enum class Kind { kProcess, kThread } kind;
  pid_t pid;
  bool reaped = false;
};

}  // namespace

namespace quorb {

BOOL SpawnProcess(const std::string& program, LPCSTR application, LPCSTR command_line, LPPROCESS_INFORMATION info) {
  std::string arg0 = application;
  std::string arg1;
  bool has_arg1 = false;
  if (command_line != nullptr) {
    const std::size_t n = arg0.size();
    if (std::strncmp(command_line, application, n) == 0 && command_line[n] == ' ') {
      arg1 = command_line + n + 1;
      has_arg1 = true;
    }
  }
  char* argv[3] = {arg0.data(), has_arg1 ? arg1.data() : nullptr, nullptr};

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return FALSE;
  // A session of its own, so the program outlives the terminal the launcher was started from; and
  // default signal handling whatever the launcher's own was.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return FALSE;
  }
  info->hProcess = new ProcessHandle{ProcessHandle::Kind::kProcess, pid};
  info->hThread = new ProcessHandle{ProcessHandle::Kind::kThread, pid};
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

bool AppendCommandLineArgument(char* command_line, std::size_t size, const char* argument) {
  const std::size_t used = std::strlen(command_line);
  const std::size_t blank = used > 0 ? 1 : 0;
  const std::size_t length = std::strlen(argument);
  if (used + blank + length >= size) return false;
  if (blank != 0) command_line[used] = ' ';
  std::memcpy(command_line + used + blank, argument, length + 1);
  return true;
}

}  // namespace quorb

BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES /*process_attributes*/,
                    LPSECURITY_ATTRIBUTES /*thread_attributes*/, BOOL /*inherit_handles*/, DWORD /*creation_flags*/,
                    LPVOID /*environment*/, LPCSTR /*current_directory*/, LPSTARTUPINFOA /*startup_info*/,
                    LPPROCESS_INFORMATION info) {
  if (application == nullptr || *application == '\0' || info == nullptr) {
    errno = ENOENT;
    return FALSE;
  }
  return quorb::SpawnProcess(quorb::ToNativePath(application), application, command_line, info);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto* process = static_cast<ProcessHandle*>(handle);
  if (process == nullptr || process->kind != ProcessHandle::Kind::kProcess) {
    errno = EINVAL;
    return WAIT_FAILED;
  }
  if (process->reaped) return WAIT_OBJECT_0;
  const int options = milliseconds == INFINITE ? 0 : WNOHANG;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(process->pid, &status, options);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return WAIT_FAILED;
    if (got == 0) return 0x00000102u;  // WAIT_TIMEOUT: only a zero wait is supported.
    process->reaped = true;
    return WAIT_OBJECT_0;
  }
}

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  delete static_cast<ProcessHandle*>(handle);
  return TRUE;
}
