/*
 * Reads the current process token's user and owner identities and checks handles against them.
 * CurrentUserIdentity fills a UserIdentity with raw token buffers, and its accessors return SIDs
 * that point into those buffers. IsOwnedBy compares an object's owner with both SIDs, then with
 * any well-known SIDs the caller adds. IsPlainDiskFile tells ordinary disk files apart from
 * folders, links and devices.
 */
#include "platform/windows/handles.h"

#include <aclapi.h>

namespace quorb {
namespace {

// The first call asks only for the size and fails by design. The second call fills a buffer of
// that size. The result is null when either step fails.
std::unique_ptr<unsigned char[]> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return nullptr;
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!GetTokenInformation(token, kind, buffer.get(), size, &size)) return nullptr;
  return buffer;
}

}  // namespace

// The SID points into the owned buffer, so it is valid only while this identity lives.
PSID UserIdentity::UserSid() const { return user ? reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid : nullptr; }

PSID UserIdentity::OwnerSid() const { return owner ? reinterpret_cast<TOKEN_OWNER*>(owner.get())->Owner : nullptr; }

UserIdentity CurrentUserIdentity() {
  HANDLE raw = nullptr;
  UserIdentity identity;
  // If the token cannot be opened, both buffers stay null, and IsOwnedBy can then match only the
  // also_trusted SIDs.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return identity;
  const ScopedHandle token(raw);
  identity.user = TokenInformation(token.get(), TokenUser);
  identity.owner = TokenInformation(token.get(), TokenOwner);
  return identity;
}

bool IsPlainDiskFile(HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return false;
  // A folder, junction, symbolic link or device fails here, even when it is on disk.
  constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return (info.dwFileAttributes & kNotPlain) == 0;
}

bool IsOwnedBy(HANDLE object, SE_OBJECT_TYPE type, const UserIdentity& identity,
               std::initializer_list<WELL_KNOWN_SID_TYPE> also_trusted) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetSecurityInfo(object, type, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &raw) !=
      ERROR_SUCCESS) {
    return false;
  }
  const ScopedLocalMemory descriptor(raw);
  // The owner SID points into the descriptor, so every comparison happens while the descriptor is
  // held.
  if (owner == nullptr || !IsValidSid(owner)) return false;
  if ((identity.UserSid() != nullptr && EqualSid(owner, identity.UserSid())) ||
      (identity.OwnerSid() != nullptr && EqualSid(owner, identity.OwnerSid()))) {
    return true;
  }
  for (const WELL_KNOWN_SID_TYPE trusted : also_trusted) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    // Each well-known SID is built without a domain; a type that needs one fails to build and is
    // skipped.
    if (CreateWellKnownSid(trusted, nullptr, sid, &size) && EqualSid(owner, sid)) return true;
  }
  return false;
}

bool IsOwnedByUser(HANDLE file) { return IsOwnedBy(file, SE_FILE_OBJECT, CurrentUserIdentity()); }

}  // namespace quorb
