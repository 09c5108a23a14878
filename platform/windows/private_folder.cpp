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
    : m_folder(other.m_folder),
      m_name(std::move(other.m_name)),
      m_path(std::move(other.m_path)),
      m_files(std::move(other.m_files)) {
  other.m_path.clear();
  other.m_files.clear();
}

PrivateFolder::~PrivateFolder() {
  if (m_path.empty()) return;
  const DWORD saved = GetLastError();
  for (const std::string& file : m_files) DeleteFileA((m_path + "/" + file).c_str());
  RemoveDirectoryA(m_path.c_str());
  SetLastError(saved);
}

std::string PrivateFolder::File(const char* name) {
  m_files.emplace_back(name);
  // The separator the launcher has always used there; the system takes either.
  return m_path + "/" + name;
}

}  // namespace quorb
