/*
 * Shared test helpers: a temporary folder that removes itself, whole-file writes, a child runner
 * that captures both output streams under a time limit, and an environment setter that undoes
 * itself. VersionBlock, ResFile and ElfWithRsrc build on each other: a version record, wrapped as
 * the second entry of a resource file, placed in a section named .rsrc of an otherwise empty ELF
 * image. RunProcess starts its child through StartProcess.
 */
#include "tests/support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace quorb::testing {

// Links to folders are not followed; an error such as an unreadable folder ends the walk with what
// was found so far, and a name matching several prefixes is listed once.
std::vector<std::string> FindBelow(const std::string& dir, const std::vector<std::string>& name_prefixes) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string& prefix : name_prefixes) {
      if (name.starts_with(prefix)) {
        found.push_back(it->path().string());
        break;
      }
    }
  }
  return found;
}
namespace {

// Little-endian: 0x1234 is appended as 34 then 12, and the wider writers append the low half
// first.
void Put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, std::uint32_t v) {
  Put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<std::uint16_t>(v >> 16));
}
void Put64(std::string& s, std::uint64_t v) {
  Put32(s, static_cast<std::uint32_t>(v));
  Put32(s, static_cast<std::uint32_t>(v >> 32));
}
// Pads with NUL bytes up to a multiple of 4, so 38 bytes grow to 40.
void Pad4(std::string& s) {
  while (s.size() % 4 != 0) s += '\0';
}

}  // namespace

// Uses TMPDIR when set and not empty, else /tmp; the name holds a space, so every path made with
// Join has one too. A failure is recorded but the object is still built.
ScopedTempDir::ScopedTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorb test XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  m_path = pattern;
}

// Each folder is made 0755 when the walk reaches it, before the walk steps into it, so even a
// folder at mode 000 can be entered and emptied; links are skipped so their targets keep their
// modes.
ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // Folders a test made unwritable must be writable again before they can be emptied.
  for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(m_path, ec);
}

std::string ScopedTempDir::Join(const std::string& relative) const { return m_path + "/" + relative; }

// Truncates an existing file; the mode is set after writing, so it holds whatever the umask, and
// mode 0 still gets its content first. A failed open fails the test and returns early.
void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "cannot write " << path;
  out << content;
  out.close();
  ::chmod(path.c_str(), mode);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The record length is written last: the 6-byte header, the 32-byte key (15 characters and a
// terminator, two bytes each) padded to 40, and the 52-byte fixed part make 92. Each word pairs
// two version parts, so 1,2,0,1 gives 0x00010002 and 0x00000001, written twice.
std::string VersionBlock(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  std::string block;
  Put16(block, 0);   // wLength, set below
  Put16(block, 52);  // wValueLength
  Put16(block, 0);   // wType: binary
  for (char ch : std::string("VS_VERSION_INFO")) Put16(block, static_cast<std::uint16_t>(ch));
  Put16(block, 0);
  Pad4(block);
  const std::uint32_t fixed[13] = {0xFEEF04BD,
                                   0x00010000,
                                   static_cast<std::uint32_t>(a) << 16 | b,
                                   static_cast<std::uint32_t>(c) << 16 | d,
                                   static_cast<std::uint32_t>(a) << 16 | b,
                                   static_cast<std::uint32_t>(c) << 16 | d,
                                   0x3F,
                                   0,
                                   0x40004,
                                   1,
                                   0,
                                   0,
                                   0};
  for (std::uint32_t v : fixed) Put32(block, v);
  block[0] = static_cast<char>(block.size() & 0xFF);
  block[1] = static_cast<char>(block.size() >> 8);
  return block;
}

// Each entry is a 32-byte header, with type and name as numbers after 0xFFFF, then its data padded
// to 4; an empty entry comes before the real one.
std::string ResFile(std::uint16_t type, std::uint16_t name, std::uint16_t language, const std::string& data) {
  std::string res;
  auto entry = [&](std::uint16_t t, std::uint16_t n, std::uint16_t lang, const std::string& bytes) {
    Put32(res, static_cast<std::uint32_t>(bytes.size()));
    Put32(res, 32);
    Put16(res, 0xFFFF);
    Put16(res, t);
    Put16(res, 0xFFFF);
    Put16(res, n);
    Put32(res, 0);       // DataVersion
    Put16(res, 0x1030);  // MemoryFlags
    Put16(res, lang);
    Put32(res, 0);  // Version
    Put32(res, 0);  // Characteristics
    res += bytes;
    Pad4(res);
  };
  entry(0, 0, 0, "");
  entry(type, name, language, data);
  return res;
}

// rsrc starts at offset 64, after the header, then come the 17-byte name table, where .rsrc is at
// offset 1 and .shstrtab at 7, and the section table aligned up to 8: a 100-byte rsrc puts names
// at 164 and the table at 184, not 181.
std::string ElfWithRsrc(const std::string& rsrc) {
  const std::string names = std::string("\0.rsrc\0.shstrtab\0", 17);
  const std::uint64_t rsrc_offset = 64;
  const std::uint64_t names_offset = rsrc_offset + rsrc.size();
  std::uint64_t table_offset = names_offset + names.size();
  table_offset = (table_offset + 7) & ~std::uint64_t{7};

  std::string elf = std::string(
      "\x7F"
      "ELF\x02\x01\x01",
      7);
  elf.resize(16, '\0');
  Put16(elf, 2);     // e_type: executable
  Put16(elf, 0x3E);  // e_machine: x86-64
  Put32(elf, 1);     // e_version
  Put64(elf, 0);     // e_entry
  Put64(elf, 0);     // e_phoff
  Put64(elf, table_offset);
  Put32(elf, 0);   // e_flags
  Put16(elf, 64);  // e_ehsize
  Put16(elf, 0);   // e_phentsize
  Put16(elf, 0);   // e_phnum
  Put16(elf, 64);  // e_shentsize
  Put16(elf, 3);   // e_shnum
  Put16(elf, 2);   // e_shstrndx
  elf += rsrc;
  elf += names;
  elf.resize(table_offset, '\0');
  auto section = [&](std::uint32_t name, std::uint32_t type, std::uint64_t offset, std::uint64_t size) {
    Put32(elf, name);
    Put32(elf, type);
    Put64(elf, type == 0 ? 0 : 2);  // flags: alloc
    Put64(elf, 0);                  // addr
    Put64(elf, offset);
    Put64(elf, size);
    Put32(elf, 0);
    Put32(elf, 0);
    Put64(elf, type == 0 ? 0 : 1);
    Put64(elf, 0);
  };
  section(0, 0, 0, 0);
  section(1, 1, rsrc_offset, rsrc.size());    // .rsrc, PROGBITS
  section(7, 3, names_offset, names.size());  // .shstrtab, STRTAB
  return elf;
}

// Standard input is always /dev/null, as is any stream given a negative descriptor. env replaces
// the whole environment, and posix_spawn does not search PATH, so argv[0] must be a path. Returns
// the child's pid, or -1 after failing the test.
int StartProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

// The parent closes its write ends right after the start, so each pipe reaches end of file once
// the child and whatever it handed them to have closed them; reading goes on until both have.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int timeout_seconds) {
  ProcessResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  const pid_t pid = StartProcess(argv, env, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    // Past the deadline the child is killed once and the test fails, but reading continues until
    // both pipes are drained and closed.
    if (std::chrono::steady_clock::now() > deadline && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
      ADD_FAILURE() << argv[0] << " did not end within " << timeout_seconds << " s";
    }
    if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP with no data makes read return 0, and a read error returns -1; either closes that
      // stream.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a normal exit sets exit_code; a child ended by a signal, such as the kill above, leaves
  // it as ProcessResult starts it.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace quorb::testing

namespace quorb::testing {

// Restores in reverse order so a name set twice ends as it was before the first Set: with X unset,
// Set(X, "a") then Set(X, "b") restores a, then unsets X.
ScopedEnv::~ScopedEnv() {
  for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
    if (it->had) {
      ::setenv(it->name.c_str(), it->value.c_str(), 1);
    } else {
      ::unsetenv(it->name.c_str());
    }
  }
}

// The old value is copied before setenv, which may invalidate the pointer getenv returned; a null
// value unsets the name.
void ScopedEnv::Set(const char* name, const char* value) {
  const char* old = std::getenv(name);
  m_saved.push_back(Saved{name, old != nullptr, old != nullptr ? old : ""});
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace quorb::testing
