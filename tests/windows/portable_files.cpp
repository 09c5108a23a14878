// The real files of tests/support/files.h that the portable unit tests use, on Windows: a scoped
// temporary folder in the user's temporary folder and whole-file writes (the rest is the same on
// every system: tests/support/files_common.cpp). (Modes are POSIX's: Windows has none, and a
// file's access list is not changed.)
#include <windows.h>

#include <filesystem>
#include <fstream>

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
  m_path = name;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

std::string ScopedTempDir::Join(const std::string& relative) const { return m_path + "\\" + relative; }

void WriteFile(const std::string& path, const std::string& content, unsigned /*mode*/) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "cannot write " << path;
  out << content;
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace quorb::testing
