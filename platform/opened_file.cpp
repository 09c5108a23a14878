// What OpenedFile does the same on every system: it owns its file, and hands it on when moved.
// How a program is opened, read, cut and started is each system's opened_file.cpp.
#include "platform/opened_file.h"

#include <utility>

namespace quorb {

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : m_file(std::exchange(other.m_file, InvalidPlatformFile())),
      m_path(std::move(other.m_path)),
      m_size(other.m_size),
      m_id(other.m_id) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    ClosePlatformFile(m_file);
    m_file = std::exchange(other.m_file, InvalidPlatformFile());
    m_path = std::move(other.m_path);
    m_size = other.m_size;
    m_id = other.m_id;
  }
  return *this;
}

OpenedFile::~OpenedFile() { ClosePlatformFile(m_file); }

}  // namespace quorb
