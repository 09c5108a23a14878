// The real files of tests/support/files.h that the portable unit tests use, on Windows: a scoped
// temporary folder in the user's temporary folder, whole-file reads and writes. (Modes are
// POSIX's: Windows has none, and a file's access list is not changed.)
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace quorb::testing {

ScopedTempDir::ScopedTempDir() {
  char temp[MAX_PATH];
  char name[MAX_PATH];
  // A name of its own, with a blank, as on POSIX.
  if (GetTempPathA(sizeof(temp), temp) == 0 || GetTempFileNameA(temp, "qt ", 0, name) == 0 || !DeleteFileA(name) ||
      !CreateDirectoryA(name, nullptr)) {
    ADD_FAILURE() << "no temporary folder: " << GetLastError();
    return;
  }
  path_ = name;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string ScopedTempDir::Join(const std::string& relative) const { return path_ + "\\" + relative; }

void MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

void WriteFile(const std::string& path, const std::string& content, unsigned /*mode*/) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "cannot write " << path;
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The same fixed sequence as on POSIX, so that a case reads the same junk on either system.
std::string Junk(std::size_t size, unsigned seed, const std::string& alphabet) {
  std::string junk;
  junk.reserve(size);
  unsigned state = seed;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245 + 12345;
    junk += alphabet.empty() ? static_cast<char>(state >> 23) : alphabet[(state >> 16) % alphabet.size()];
  }
  return junk;
}

}  // namespace quorb::testing
