#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/posix/native_path.h"
#include "platform/posix/process_spawn.h"

extern char** environ;

namespace quorb {
namespace {

// Set by the handler, read by the run: a lock-free flag is all a signal handler may touch.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnStopSignal(int /*signal*/) { g_stop_requested.store(true, std::memory_order_relaxed); }

struct ProcessHandle {
  enum class Kind { kProcess, kThread } kind;
  pid_t pid;
  bool reaped = false;
};

}  // namespace

bool StopRequested() { return g_stop_requested.load(std::memory_order_relaxed); }

void InstallStopSignals() {
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  // Interrupted system calls resume: every wait of the run looks at the flag on its own.
  stop.sa_flags = SA_RESTART;
  for (const int signal : {SIGHUP, SIGTERM, SIGINT}) ::sigaction(signal, &stop, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

namespace {

// argv[0] = `application`; when the command line begins with it and one blank, argv[1] = the rest.
struct ArgumentVector {
  ArgumentVector(LPCSTR application, LPCSTR command_line) : arg0(application) {
    if (command_line != nullptr) {
      const std::size_t n = arg0.size();
      if (std::strncmp(command_line, application, n) == 0 && command_line[n] == ' ') {
        arg1 = command_line + n + 1;
        has_arg1 = true;
      }
    }
    argv[0] = arg0.data();
    argv[1] = has_arg1 ? arg1.data() : nullptr;
    argv[2] = nullptr;
  }
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;
  std::string arg0;
  std::string arg1;
  bool has_arg1 = false;
  char* argv[3];
};

// The highest descriptor that this process can hold (at most 2^20 - 1).
int HighestDescriptor() {
  constexpr rlim_t kCap = rlim_t{1} << 20;
  rlimit open_files{};
  if (::getrlimit(RLIMIT_NOFILE, &open_files) != 0 || open_files.rlim_cur == RLIM_INFINITY ||
      open_files.rlim_cur > kCap) {
    return static_cast<int>(kCap) - 1;
  }
  return static_cast<int>(open_files.rlim_cur) - 1;
}

void Fill(pid_t pid, LPPROCESS_INFORMATION info) {
  info->hProcess = new ProcessHandle{ProcessHandle::Kind::kProcess, pid};
  info->hThread = new ProcessHandle{ProcessHandle::Kind::kThread, pid};
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);
}

}  // namespace

namespace {

// Whether a posix_spawn call that returns its error succeeded; errno holds the error otherwise.
bool Succeeded(int rc) {
  if (rc != 0) errno = rc;
  return rc == 0;
}

// One of posix_spawn's attributes or file actions, destroyed when it goes; `ok` is false when its
// initialisation failed (errno then holds its reason).
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
struct SpawnSetting {
  SpawnSetting() : ok(Succeeded(Init(&value))) {}
  SpawnSetting(const SpawnSetting&) = delete;
  SpawnSetting& operator=(const SpawnSetting&) = delete;
  ~SpawnSetting() {
    if (ok) Destroy(&value);
  }
  T value;
  bool ok;
};
using SpawnAttributes = SpawnSetting<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using SpawnFileActions =
    SpawnSetting<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

}  // namespace

BOOL SpawnProcess(const std::string& program, LPCSTR application, LPCSTR command_line, LPPROCESS_INFORMATION info) {
  ArgumentVector args(application, command_line);

  // A session of its own, so the program outlives the terminal the launcher was started from; and
  // default signal handling whatever the launcher's own was. A setting the system refuses fails
  // the start: the program would run otherwise than it must.
  SpawnAttributes attributes;
  if (!attributes.ok) return FALSE;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  if (!Succeeded(posix_spawnattr_setsigdefault(&attributes.value, &all)) ||
      !Succeeded(posix_spawnattr_setsigmask(&attributes.value, &none)) ||
      !Succeeded(posix_spawnattr_setflags(&attributes.value,
                                          POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK))) {
    return FALSE;
  }

  // The null device for its standard streams, as on Windows, where the launcher has none to hand
  // down: a script that reads the launcher's output gets its end when the launcher ends, not
  // when the client does, and the client never reads the user's terminal.
  SpawnFileActions streams;
  if (!streams.ok) return FALSE;
  for (const auto& [stream, flags] : {std::pair{0, O_RDONLY}, std::pair{1, O_WRONLY}, std::pair{2, O_WRONLY}}) {
    if (!Succeeded(posix_spawn_file_actions_addopen(&streams.value, stream, "/dev/null", flags, 0))) {
      return FALSE;
    }
  }
  // Nothing else of the launcher's: a descriptor that the program which started the launcher left
  // open without close-on-exec (a socket, a file of its own) is not the client's to use or hold.
  if (!Succeeded(posix_spawn_file_actions_addclosefrom_np(&streams.value, 3))) return FALSE;

  pid_t pid = 0;
  if (!Succeeded(posix_spawn(&pid, program.c_str(), &streams.value, &attributes.value, args.argv, environ))) {
    return FALSE;
  }
  Fill(pid, info);
  return TRUE;
}

BOOL SpawnOpenedProgram(int fd, int folder, const char* name, LPCSTR application, LPCSTR command_line,
                        LPPROCESS_INFORMATION info) {
  ArgumentVector args(application, command_line);
  // A script's interpreter is handed the path it was started by, and opens it again: through
  // /proc/self/fd/<folder>, the folder's descriptor, which it inherits. (Not /dev/fd/<n>: Perl
  // takes a script path that begins so for a descriptor to read the script from.) A compiled
  // program needs neither.
  char magic[2] = {};
  const bool script = ::pread(fd, magic, sizeof(magic), 0) == 2 && magic[0] == '#' && magic[1] == '!';
  const std::string script_path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  // The null device for its standard streams, as for the client (SpawnProcess).
  const ScopedFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device.valid()) return FALSE;
  // Should the system not mark descriptors close-on-exec in one call (a kernel before 5.11), the
  // child marks each one up to the limit found here (getrlimit is no call for a child forked from
  // a process with threads).
  const int highest_fd = HighestDescriptor();
  // The child tells an exec that failed through this pipe, which an exec that succeeded closes.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return FALSE;
  const ScopedFd status_reader(status_pipe[0]);
  ScopedFd status_writer(status_pipe[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return FALSE;
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the launcher has other threads. The child ends
    // in an exec or in _exit, never through the destructors; both ends close on exec.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    for (int stream = 0; stream <= 2; ++stream) {
      // dup2 onto itself (a launcher started without that stream) keeps close-on-exec: cleared.
      if (null_device.get() == stream) {
        ::fcntl(stream, F_SETFD, 0);
      } else {
        ::dup2(null_device.get(), stream);
      }
    }
    // Nothing else of the launcher's reaches the setup program, whatever the launcher inherited:
    // every other descriptor closes on exec. (Closed only then: the program's own, the folder's
    // and the status pipe are still needed until the exec.)
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int open_fd = 3; open_fd <= highest_fd; ++open_fd) ::fcntl(open_fd, F_SETFD, FD_CLOEXEC);
    }
    if (script) {
      if (::fcntl(folder, F_SETFD, 0) == 0) ::execve(script_path.c_str(), args.argv, environ);
    } else {
      ::fexecve(fd, args.argv, environ);
    }
    const int error = errno;
    (void)!::write(status_writer.get(), &error, sizeof(error));
    ::_exit(127);
  }
  // Only the child may hold the writing end now, so the read ends when its exec succeeds.
  status_writer = ScopedFd();
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(status_reader.get(), &error, sizeof(error))) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof(error))) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = error;
    return FALSE;
  }
  Fill(pid, info);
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
  auto* process = static_cast<quorb::ProcessHandle*>(handle);
  if (process == nullptr || process->kind != quorb::ProcessHandle::Kind::kProcess) {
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
  delete static_cast<quorb::ProcessHandle*>(handle);
  return TRUE;
}
