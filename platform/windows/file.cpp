#include "platform/file.h"

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shlobj.h>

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

// What lets a holder change a folder or what it holds, rename or remove it, or give itself more:
// write or append (add a file, add a folder), extended attributes and attributes, delete, delete
// a child, change the access list, take ownership, and the generic forms that include them.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                      FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL | MAXIMUM_ALLOWED;

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE known[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(known);
  return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known);
}

}  // namespace

bool LetsOnlyTheMachineChange(const ACL* acl, const UserIdentity& identity, bool users_level) {
  if (acl == nullptr) return false;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(acl), i, &entry)) return false;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const ACCESS_ALLOWED_ACE* grant = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    const PSID sid = const_cast<DWORD*>(&grant->SidStart);
    if (!IsValidSid(sid)) return false;
    const ACCESS_MASK changes = grant->Mask & kChangeRights;
    if (changes == 0 || IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
        (identity.UserSid() != nullptr && EqualSid(sid, identity.UserSid())) ||
        (identity.OwnerSid() != nullptr && EqualSid(sid, identity.OwnerSid()))) {
      continue;
    }
    if (users_level && IsWellKnown(sid, WinCreatorOwnerSid) && (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (users_level && IsWellKnown(sid, WinBuiltinUsersSid) && changes == FILE_ADD_SUBDIRECTORY) continue;
    return false;
  }
  return true;
}

namespace {

// A C runtime descriptor, and the handle it took over, closed when this goes unless a stream took
// them. Closing never changes the last-error code.
class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int fd) : m_fd(fd) {}
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
  ~ScopedDescriptor() {
    if (m_fd < 0) return;
    const DWORD saved = GetLastError();
    _close(m_fd);
    SetLastError(saved);
  }

  [[nodiscard]] int get() const { return m_fd; }
  [[nodiscard]] bool valid() const { return m_fd >= 0; }
  // A stream owns it now.
  void release() { m_fd = -1; }

 private:
  int m_fd;
};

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

// `wide` in a form the ANSI code page can write: its own name, else its short (8.3) name, where
// the volume keeps short names. (A short name may be longer than the long one: eight letters for
// two Korean ones.)
std::optional<std::string> AnsiOrShortPath(const std::wstring& wide) {
  if (std::optional<std::string> path = AnsiPath(wide)) return path;
  const DWORD needed = GetShortPathNameW(wide.c_str(), nullptr, 0);
  std::wstring short_form(needed, L'\0');
  const DWORD got = needed > 0 ? GetShortPathNameW(wide.c_str(), short_form.data(), needed) : 0;
  if (got == 0 || got >= short_form.size()) return std::nullopt;
  short_form.resize(got);
  return AnsiPath(short_form);
}

// Opens an existing folder itself, never what a link or junction in its place leads to, to read
// its attributes and owner. Invalid when it cannot.
ScopedHandle OpenFolder(const std::string& path) {
  return ScopedHandle(CreateFileA(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// True when `folder` is an open folder and no reparse point.
bool IsPlainFolder(HANDLE folder) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(folder, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// LetsOnlyTheMachineChange for the access list of the open `folder`; false when it cannot be read.
bool FolderLetsOnlyTheMachineChange(HANDLE folder, const UserIdentity& identity, bool users_level) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &raw) !=
      ERROR_SUCCESS) {
    return false;
  }
  const ScopedLocalMemory descriptor(raw);
  return LetsOnlyTheMachineChange(acl, identity, users_level);
}

// The user's own folder for the machine, %ProgramData%\QuorbLauncher\Users\<user SID>, into
// `path` (MAX_PATH bytes, no final separator), made with the private access list when missing:
// it stands in for a folder of the user's profile whose name the ANSI code page cannot write.
// False, with the reason in GetLastError and `path` the empty text, when there is none to trust.
bool UsersOwnDataFolder(char* path) {
  path[0] = '\0';
  wchar_t data[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, data))) return false;
  const std::optional<std::string> machine = AnsiOrShortPath(data);
  if (!machine) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  // The installer made both levels for the machine: any user may create a folder in Users, and
  // each such folder is its creator's alone. A level that another user made, that leads
  // elsewhere, or whose access list lets another user rename, remove or replace what it holds
  // (an entry that a user gave themselves on a folder they made before the install), could move
  // the user's folder, and the records in it, from under them.
  const UserIdentity identity = CurrentUserIdentity();
  std::string folder = *machine;
  for (const char* level : {"\\QuorbLauncher", "\\Users"}) {
    folder += level;
    const ScopedHandle handle = OpenFolder(folder);
    if (!handle.valid()) return false;
    if (!IsPlainFolder(handle.get()) ||
        !IsOwnedBy(handle.get(), SE_FILE_OBJECT, identity, {WinBuiltinAdministratorsSid, WinLocalSystemSid}) ||
        !FolderLetsOnlyTheMachineChange(handle.get(), identity, std::strcmp(level, "\\Users") == 0)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
  }
  char* raw_sid = nullptr;
  if (identity.UserSid() == nullptr || !ConvertSidToStringSidA(identity.UserSid(), &raw_sid)) return false;
  const ScopedLocalMemory sid(raw_sid);
  folder += std::string("\\") + raw_sid;
  if (folder.size() + 1 >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  const ScopedLocalMemory descriptor = PrivateFolderDescriptor();
  if (!descriptor) return false;
  SECURITY_ATTRIBUTES security{sizeof(security), descriptor.get(), FALSE};
  if (!CreateDirectoryA(folder.c_str(), &security) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  // Another user may have made a folder of this name first: it is used only when it is the
  // user's own, as the one made here is.
  const ScopedHandle own = OpenFolder(folder);
  if (!own.valid()) return false;
  if (!IsPlainFolder(own.get()) || !IsOwnedByUser(own.get())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  return true;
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
  // A name the code page cannot write (Korean letters in a user name on a Western system) has a
  // short form that any code page can, where the volume keeps short names; without one, the
  // user's own folder for the machine takes its place: a path of question marks names no folder.
  // So it does for a folder that the system names but that is not there (the environment may name
  // any path), in which nothing could be made.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  const bool there = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::optional<std::string> path = there ? AnsiOrShortPath(wide) : std::nullopt;
  if (!path) {
    char own[MAX_PATH];
    if (UsersOwnDataFolder(own)) {
      path = std::string(own) + "\\";
    } else if (!there) {
      // Nothing better to be had: the missing folder's name, as the system gives it, for the
      // steps that make something in it to fail with their own reason.
      path = AnsiPath(wide);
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

bool GetAnsiLocalAppDataPath(char* path) {
  path[0] = '\0';
  wchar_t local[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, local))) {
    return false;
  }
  const std::optional<std::string> ansi = AnsiOrShortPath(local);
  if (!ansi) return UsersOwnDataFolder(path);
  if (ansi->size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memcpy(path, ansi->c_str(), ansi->size() + 1);
  return true;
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

namespace {

// Whether the open `file` has no name but the one it was opened by: the bytes the launcher
// writes into it reach no other file.
bool HasOneLink(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(file, &info) && info.nNumberOfLinks == 1;
}

}  // namespace

RewritableFile CheckRewritableFile(const char* path) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return RewritableFile::kRefused;
  }
  // Opened only to look at it, shared with every other open, never through a reparse point.
  ScopedHandle file(CreateFileA(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    SetLastError(error);
    return missing ? RewritableFile::kMissing : RewritableFile::kRefused;
  }
  if (!IsPlainDiskFile(file.get()) || !IsOwnedByUser(file.get()) || !HasOneLink(file.get())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return RewritableFile::kRefused;
  }
  return RewritableFile::kUsable;
}

std::FILE* OpenDownloadFile(const char* path, DownloadFileKind kind) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  const bool kept = kind == DownloadFileKind::kKeptProgram;
  const bool program = kind == DownloadFileKind::kNewProgram || kept;
  // A document keeps its content until ReplaceFileContent: a file we may not write into must not
  // lose it on the way to a "no", nor a download that fails. A program is never an existing file
  // (whatever was there is not what gets verified), except the launcher's own kept download.
  ScopedHandle file(CreateFileA(path, program && !kept ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr,
                                kept      ? OPEN_EXISTING
                                : program ? CREATE_NEW
                                          : OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return nullptr;
  // The parameter file under Program Files is every user's: the installer lets the Users group
  // change it, so it belongs to whoever wrote it last (another user, an elevated run). The
  // folder's access list decides who may write it; a program is always this user's own new file.
  // A kept download with another name would have the rest of the download written under that
  // name as well.
  if (!IsPlainDiskFile(file.get()) || (program && !IsOwnedByUser(file.get())) || (kept && !HasOneLink(file.get()))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  ScopedDescriptor fd(
      _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), (program && !kept ? _O_WRONLY : _O_RDWR) | _O_BINARY));
  if (!fd.valid()) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  (void)file.release();  // the descriptor owns it now
  std::FILE* stream = _fdopen(fd.get(), program && !kept ? "wb" : "r+b");
  if (stream == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  fd.release();  // and the stream owns the descriptor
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

bool WriteDocumentFile(const char* path, const void* data, std::size_t size) {
  // Another launcher copying its own download, or a scanner reading the file, holds it for a
  // moment only.
  constexpr ULONGLONG kSharingRetryMs = 2000;
  constexpr DWORD kSharingPauseMs = 50;
  const ULONGLONG started = GetTickCount64();
  std::FILE* file = nullptr;
  for (;;) {
    file = OpenDownloadFile(path, DownloadFileKind::kDocument);
    if (file != nullptr) break;
    if (GetLastError() != ERROR_SHARING_VIOLATION || GetTickCount64() - started >= kSharingRetryMs) return false;
    Sleep(kSharingPauseMs);
  }
  const bool written = ReplaceFileContent(file, data, size);
  const DWORD error = GetLastError();
  if (std::fclose(file) != 0 || !written) {
    if (!written) SetLastError(error);
    return false;
  }
  return true;
}

bool RestartDownloadFile(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
  std::rewind(file);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  return handle != INVALID_HANDLE_VALUE && SetEndOfFile(handle);
}

bool GetKeptDownloadDir(char* path) {
  path[0] = '\0';
  char local[MAX_PATH];
  if (!GetAnsiLocalAppDataPath(local)) return false;
  const std::string folder = std::string(local) + "\\QuorbLauncher";
  if (folder.size() + 1 >= MAX_PATH) return false;
  const ScopedLocalMemory descriptor = PrivateFolderDescriptor();
  if (!descriptor) return false;
  SECURITY_ATTRIBUTES security{sizeof(security), descriptor.get(), FALSE};
  if (!CreateDirectoryA(folder.c_str(), &security) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  // A link or junction in its place could lead the kept bytes anywhere.
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::memcpy(path, folder.c_str(), folder.size());
  path[folder.size()] = '\\';
  path[folder.size() + 1] = '\0';
  return true;
}

bool MoveDownloadFile(const char* from, const char* to) {
  const DWORD attributes = GetFileAttributesA(from);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // Without MOVEFILE_REPLACE_EXISTING a name already taken at `to` stays as it is.
  return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != FALSE;
}

}  // namespace quorb
