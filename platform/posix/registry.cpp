#include "platform/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/formats/registry_file.h"
#include "platform/posix/native_path.h"

struct RegistryKeyObject {
  quorb::RegistryKey key;
};

namespace quorb {
namespace {

// A hive file is written by setup programs and holds a few keys; a larger file is not read.
constexpr std::size_t kMaxHiveBytes = 16u << 20;

bool IsRoot(HKEY key) { return key == HKEY_LOCAL_MACHINE; }

}  // namespace
}  // namespace quorb

LONG RegOpenKeyExA(HKEY root, LPCSTR sub_key, DWORD /*options*/, DWORD /*desired*/, PHKEY result) {
  if (!quorb::IsRoot(root) || result == nullptr) return ERROR_INVALID_HANDLE;
  const std::string prefix = quorb::MachinePrefix();
  std::string text;
  struct stat st {};
  // A hive that another user wrote, or could have swapped, names their programs: it counts as
  // missing.
  if (prefix.empty() || !quorb::IsOwnFolderPath(prefix) ||
      !quorb::ReadWholeFile(prefix + "/system.reg", quorb::kMaxHiveBytes, text, &st) || !quorb::IsTrustedFile(st)) {
    return ERROR_FILE_NOT_FOUND;
  }
  const quorb::RegistryHive hive = quorb::ParseRegistryFile(text, "HKEY_LOCAL_MACHINE");
  const quorb::RegistryKey* key = hive.FindKey(sub_key != nullptr ? sub_key : "");
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  *result = new RegistryKeyObject{*key};
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD /*reserved*/, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (key == nullptr || quorb::IsRoot(key)) return ERROR_INVALID_HANDLE;
  const quorb::RegistryValue* value = key->key.FindValue(value_name != nullptr ? value_name : "");
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  const auto needed = static_cast<DWORD>(std::min<std::size_t>(value->data.size(), 0xFFFFFFFFu));
  if (type != nullptr) *type = value->type;
  if (data != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, value->data.data(), needed);
  }
  if (size != nullptr) *size = needed;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  if (!quorb::IsRoot(key)) delete key;
  return ERROR_SUCCESS;
}
