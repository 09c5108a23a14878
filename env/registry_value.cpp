/*
 * Opens a registry key for querying, reads one value from it with RegQueryValueExA, and closes the
 * key through a scoped owner on every return path.
 */
#include "env/registry_value.h"

namespace quorb {
namespace {

// An open registry key, closed when this goes.
class ScopedRegKey {
 public:
  ScopedRegKey() = default;
  ScopedRegKey(const ScopedRegKey&) = delete;
  ScopedRegKey& operator=(const ScopedRegKey&) = delete;
  ~ScopedRegKey() {
    if (m_key != nullptr) RegCloseKey(m_key);
  }
  [[nodiscard]] HKEY get() const { return m_key; }
  // Hands RegOpenKeyExA the handle slot to fill, while the handle stays owned here for the
  // destructor to close.
  [[nodiscard]] PHKEY receive() { return &m_key; }

 private:
  HKEY m_key = nullptr;
};

}  // namespace
}  // namespace quorb

int ReadRegistryValue(HKEY root, const char* key_path, const char* value_name, DWORD* type, BYTE* data, DWORD* size,
                      DWORD view) {
  quorb::ScopedRegKey key;
  if (RegOpenKeyExA(root, key_path, 0, KEY_QUERY_VALUE | view, key.receive()) != ERROR_SUCCESS) return 0;
  return RegQueryValueExA(key.get(), value_name, nullptr, type, data, size) == ERROR_SUCCESS ? 1 : 0;
}
