#include "platform/file.h"

#include <windows.h>

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/windows/handles.h"

namespace quorb {

// A security descriptor whose protected access list grants this user everything on the folder
// and on what it will hold, and SYSTEM and the Administrators group reading and running it (a
// setup program started elevated under an administrator's account must still read its own
// file), nobody else anything. Null when the token cannot be read.
ScopedLocalMemory PrivateFolderDescriptor() {
  const UserIdentity identity = CurrentUserIdentity();
  if (identity.UserSid() == nullptr) return nullptr;
  char* raw_sid = nullptr;
  if (!ConvertSidToStringSidA(identity.UserSid(), &raw_sid)) return nullptr;
  const ScopedLocalMemory sid(raw_sid);
  // 0x1200a9: FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, "read and execute".
  const std::string sddl = std::string("D:P(A;OICI;FA;;;") + raw_sid + ")(A;OICI;0x1200a9;;;SY)(A;OICI;0x1200a9;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return nullptr;
  }
  return ScopedLocalMemory(descriptor);
}

namespace {

// Six characters for a folder name that nobody can guess, as mkdtemp's XXXXXX would be.
bool RandomNamePart(char (&out)[7]) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
  for (int i = 0; i < 6; ++i) out[i] = kAlphabet[bytes[i] % (sizeof(kAlphabet) - 1)];
  out[6] = '\0';
  return true;
}

// `text` in the ANSI code page; nothing when the code page cannot hold every character.
std::optional<std::string> AnsiPath(const std::wstring& text) {
  const bool utf8 = GetACP() == CP_UTF8;
  BOOL lossy = FALSE;
  const int length = static_cast<int>(text.size());
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int size =
      WideCharToMultiByte(CP_ACP, flags, text.data(), length, nullptr, 0, nullptr, utf8 ? nullptr : &lossy);
  if (size <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_ACP, flags, text.data(), length, out.data(), size, nullptr, utf8 ? nullptr : &lossy) !=
          size ||
      lossy) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

DWORD GetAnsiTempPath(DWORD size, LPSTR buffer) {
  std::wstring wide(MAX_PATH + 1, L'\0');
  DWORD length = GetTempPathW(static_cast<DWORD>(wide.size()), wide.data());
  if (length >= wide.size()) {
    wide.resize(length + 1);
    length = GetTempPathW(static_cast<DWORD>(wide.size()), wide.data());
  }
  if (length == 0 || length >= wide.size()) return 0;
  wide.resize(length);
  std::optional<std::string> path = AnsiPath(wide);
  if (!path) {
    // A name the code page cannot write (Korean letters in a user name on a Western system) has
    // a short form that any code page can, where the volume keeps short names.
    // (A short name may be longer than the long one: eight letters for two Korean ones.)
    const DWORD needed = GetShortPathNameW(wide.c_str(), nullptr, 0);
    std::wstring short_form(needed, L'\0');
    const DWORD got = needed > 0 ? GetShortPathNameW(wide.c_str(), short_form.data(), needed) : 0;
    if (got > 0 && got < short_form.size()) {
      short_form.resize(got);
      path = AnsiPath(short_form);
    }
  }
  if (!path) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (path->size() >= size) return static_cast<DWORD>(path->size() + 1);
  std::memcpy(buffer, path->c_str(), path->size() + 1);
  return static_cast<DWORD>(path->size());
}

bool CreatePrivateFolder(const char* temp_dir, const char* prefix, char* folder) {
  if (temp_dir == nullptr || prefix == nullptr || folder == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string base = temp_dir;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  base += prefix;
  if (base.size() + 6 >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  const ScopedLocalMemory descriptor = PrivateFolderDescriptor();
  if (!descriptor) return false;
  SECURITY_ATTRIBUTES security{sizeof(security), descriptor.get(), FALSE};
  for (int tries = 0; tries < 100; ++tries) {
    char part[7];
    if (!RandomNamePart(part)) {
      SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    const std::string name = base + part;
    if (CreateDirectoryA(name.c_str(), &security)) {
      std::memcpy(folder, name.c_str(), name.size() + 1);
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  SetLastError(ERROR_ALREADY_EXISTS);
  return false;
}

std::FILE* OpenDownloadFile(const char* path, DownloadFileKind kind) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  const bool program = kind == DownloadFileKind::kNewProgram;
  // A document keeps its content until ReplaceFileContent: a file we may not write into must not
  // lose it on the way to a "no", nor a download that fails. A program is never an existing file:
  // whatever was there is not what gets verified.
  ScopedHandle file(CreateFileA(path, program ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, program ? CREATE_NEW : OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return nullptr;
  // The parameter file under Program Files is every user's: the installer lets the Users group
  // change it, so it belongs to whoever wrote it last (another user, an elevated run). The
  // folder's access list decides who may write it; a program is always this user's own new file.
  if (!IsPlainDiskFile(file.get()) || (program && !IsOwnedByUser(file.get()))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), (program ? _O_WRONLY : _O_RDWR) | _O_BINARY);
  if (fd < 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  (void)file.release();  // the descriptor owns it now
  std::FILE* stream = _fdopen(fd, program ? "wb" : "r+b");
  if (stream == nullptr) {
    _close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return stream;
}

bool ReplaceFileContent(std::FILE* file, const void* data, std::size_t size) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  LARGE_INTEGER old_size{};
  if (handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle, &old_size)) return false;
  const LARGE_INTEGER start{};
  // The parameter file is mostly what it was on the last run: then nothing is written at all.
  if (static_cast<std::uint64_t>(old_size.QuadPart) == size) {
    std::string old(size, '\0');
    DWORD got = 0;
    if (SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && size <= MAXDWORD &&
        ReadFile(handle, old.data(), static_cast<DWORD>(size), &got, nullptr) && got == size &&
        std::memcmp(old.data(), data, size) == 0) {
      return true;
    }
  }
  DWORD put = 0;
  if (size > MAXDWORD || !SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) ||
      !WriteFile(handle, data, static_cast<DWORD>(size), &put, nullptr) || put != size) {
    return false;
  }
  return SetEndOfFile(handle) != 0;
}

bool RestartDownloadFile(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
  std::rewind(file);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  return handle != INVALID_HANDLE_VALUE && SetEndOfFile(handle);
}

}  // namespace quorb
