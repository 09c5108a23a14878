// Real files for tests: a scoped temporary folder, whole-file reads and writes, and builders of
// the executables' resource data that the version reader is fed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorb::testing {

// A new folder under $TMPDIR (or /tmp) whose name holds a blank; removed with all it holds.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();

  [[nodiscard]] const std::string& path() const { return m_path; }
  // path() + "/" + relative
  [[nodiscard]] std::string Join(const std::string& relative) const;

 private:
  std::string m_path;
};

void MakeDirs(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
[[nodiscard]] std::string ReadFile(const std::string& path);
[[nodiscard]] bool FileExists(const std::string& path);
[[nodiscard]] std::vector<std::string> ListDir(const std::string& path);
// Every path below `dir`, at any depth, whose last part begins with one of `name_prefixes`.
[[nodiscard]] std::vector<std::string> FindBelow(const std::string& dir, const std::vector<std::string>& name_prefixes);

// `size` bytes drawn from `alphabet` (every byte value when empty) by a fixed pseudo-random
// sequence: the same junk on every run.
[[nodiscard]] std::string Junk(std::size_t size, unsigned seed, const std::string& alphabet = "");

// A VS_VERSIONINFO block with only the fixed file information of file version a.b.c.d.
[[nodiscard]] std::string VersionBlock(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d);

// A .res file: the leading empty entry, then one entry of `type`, id `name`, `language`, `data`.
[[nodiscard]] std::string ResFile(std::uint16_t type, std::uint16_t name, std::uint16_t language,
                                  const std::string& data);

// A minimal little-endian ELF64 file whose only sections are ".rsrc" holding `rsrc` and the
// names table.
[[nodiscard]] std::string ElfWithRsrc(const std::string& rsrc);

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not end normally
  std::string out;
  std::string err;
};

// Starts `argv` with exactly `env` as its environment and standard input from /dev/null, its
// standard output going to the descriptor `out_fd` and its standard error to `err_fd` (-1:
// /dev/null), and returns at once: the child's process id, or -1 with the calling test failed.
[[nodiscard]] int StartProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
                               int err_fd);

// Runs `argv` with exactly `env` as its environment, standard input from /dev/null, and waits
// for it (killed after `timeout_seconds`).
[[nodiscard]] ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       int timeout_seconds = 120);

}  // namespace quorb::testing

namespace quorb::testing {

// Sets (or with null, removes) environment variables for the life of the object, then puts
// back what was there.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void Set(const char* name, const char* value);

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> m_saved;
};

}  // namespace quorb::testing
