#include "platform/private_folder.h"

#include <windows.h>

#include "platform/file.h"

namespace quorb {

std::optional<PrivateFolder> PrivateFolder::Create(const char* temp_dir, const char* prefix) {
  char folder[MAX_PATH];
  if (!CreatePrivateFolder(temp_dir, prefix, folder)) return std::nullopt;
  return PrivateFolder(InvalidPlatformFile(), folder, folder);
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : folder_(other.folder_),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      files_(std::move(other.files_)) {
  other.path_.clear();
  other.files_.clear();
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  const DWORD saved = GetLastError();
  for (const std::string& file : files_) DeleteFileA((path_ + "/" + file).c_str());
  RemoveDirectoryA(path_.c_str());
  SetLastError(saved);
}

std::string PrivateFolder::File(const char* name) {
  files_.emplace_back(name);
  // The separator the launcher has always used there; the system takes either.
  return path_ + "/" + name;
}

}  // namespace quorb
