// The parts of tests/support/files.h that are the same on every system.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace quorb::testing {

void MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same fixed sequence on every system, so that a case reads the same junk on either.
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
