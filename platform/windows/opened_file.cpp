#include "platform/opened_file.h"

#include <windows.h>

#include <io.h>

#include <string>

#include "platform/windows/handles.h"

namespace quorb {
namespace {

FileId IdOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return {};
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

FileId IdentifyFile(std::FILE* file) {
  if (file == nullptr) return {};
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  return handle == INVALID_HANDLE_VALUE ? FileId{} : IdOf(handle);
}

std::optional<OpenedFile> OpenedFile::OpenProgram(const char* path) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  // Shared for reading only: from now until the program has started nobody can write, rename or
  // delete it, so the file that is checked is the file that runs.
  ScopedHandle file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return std::nullopt;
  LARGE_INTEGER size{};
  if (!IsPlainDiskFile(file.get()) || !IsOwnedByUser(file.get())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  if (!GetFileSizeEx(file.get(), &size)) return std::nullopt;
  const FileId id = IdOf(file.get());
  return OpenedFile(file.release(), path, static_cast<std::uint64_t>(size.QuadPart), id);
}

void ClosePlatformFile(PlatformFile file) { ScopedHandle closed(file); }

bool OpenedFile::ReadAt(std::uint64_t offset, void* out, std::size_t size) const {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(m_file, bytes, chunk, &got, &at) || got == 0) return false;
    bytes += got;
    offset += got;
    size -= got;
  }
  return true;
}

BOOL OpenedFile::CreateProcess(LPCSTR /*application*/, LPSTR command_line, LPSTARTUPINFOA startup_info,
                               LPPROCESS_INFORMATION info) const {
  // This object's handle keeps the file from being written, renamed or deleted, so the path
  // still names the file that was checked; the system opens it for running beside that handle.
  if (::CreateProcessA(m_path.c_str(), command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, startup_info,
                       info)) {
    return TRUE;
  }
  // A program that asks for administrator rights, or that Windows takes for an installer (a
  // setup program is one), starts only elevated: the user is asked, as for any installer.
  if (GetLastError() != ERROR_ELEVATION_REQUIRED) return FALSE;
  return StartProgramElevated(m_path.c_str(), nullptr, info);
}

}  // namespace quorb
