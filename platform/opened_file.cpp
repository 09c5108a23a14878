// What OpenedFile does the same on every system: it owns its file, and hands it on when moved.
// How a program is opened, read, cut and started is each system's opened_file.cpp.
#include "platform/opened_file.h"

#include <utility>

namespace quorb {

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : file_(std::exchange(other.file_, InvalidPlatformFile())),
      path_(std::move(other.path_)),
      size_(other.size_),
      id_(other.id_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    ClosePlatformFile(file_);
    file_ = std::exchange(other.file_, InvalidPlatformFile());
    path_ = std::move(other.path_);
    size_ = other.size_;
    id_ = other.id_;
  }
  return *this;
}

OpenedFile::~OpenedFile() { ClosePlatformFile(file_); }

}  // namespace quorb
