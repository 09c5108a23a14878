#include "platform/version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/formats/resource_data.h"
#include "platform/posix/native_path.h"

namespace quorb {
namespace {

// Resources of a program are kilobytes; a section claiming more is not read.
constexpr std::uint64_t kMaxResourceSection = 64u << 20;

// The bytes of the file's version resource, or nothing.
std::optional<std::vector<std::uint8_t>> LoadVersionResource(LPCSTR path) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return std::nullopt;
  }
  struct stat st {};
  const quorb::ScopedFd fd(quorb::OpenRegularFileForReading(quorb::ToNativePath(path), st));
  if (fd.get() < 0) return std::nullopt;
  const auto read_at = [&](std::uint64_t offset, void* out, std::size_t size) {
    return quorb::ReadExactlyAt(fd.get(), offset, out, size);
  };
  const auto range = quorb::FindElfSection(static_cast<std::uint64_t>(st.st_size), read_at, ".rsrc");
  if (!range || range->size > kMaxResourceSection) return std::nullopt;
  std::vector<std::uint8_t> section(static_cast<std::size_t>(range->size));
  if (!quorb::ReadExactlyAt(fd.get(), range->offset, section.data(), section.size())) return std::nullopt;
  const auto entries = quorb::ParseResFile(section);
  if (!entries) return std::nullopt;
  for (const quorb::ResourceEntry& entry : *entries) {
    if (!entry.type.Is(quorb::kResourceTypeVersion)) continue;
    // VerQueryValueA trusts the block's own length (its first WORD), so a block that claims
    // more than its resource holds is refused here, before anyone reads past it.
    if (entry.data.size() < 6 || static_cast<std::size_t>(entry.data[0] | (entry.data[1] << 8)) > entry.data.size())
      break;
    return std::vector<std::uint8_t>(entry.data.begin(), entry.data.end());
  }
  return std::nullopt;
}

}  // namespace
}  // namespace quorb

DWORD GetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  const auto resource = quorb::LoadVersionResource(path);
  if (!resource || resource->size() > 0xFFFFFFFFu) {
    errno = ENOENT;
    return 0;
  }
  return static_cast<DWORD>(resource->size());
}

BOOL GetFileVersionInfoA(LPCSTR path, DWORD /*handle*/, DWORD size, LPVOID data) {
  if (data == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  const auto resource = quorb::LoadVersionResource(path);
  if (!resource) {
    errno = ENOENT;
    return FALSE;
  }
  // VerQueryValueA reads as far as the block's own length: a buffer shorter than that is refused
  // rather than filled with a block that claims more than it holds.
  const std::size_t block_length = static_cast<std::size_t>((*resource)[0] | ((*resource)[1] << 8));
  if (size < block_length) {
    errno = EINVAL;
    return FALSE;
  }
  const std::size_t count = resource->size() < size ? resource->size() : size;
  std::memcpy(data, resource->data(), count);
  if (count < size) std::memset(static_cast<char*>(data) + count, 0, size - count);
  return TRUE;
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR sub_block, LPVOID* value, UINT* length) {
  if (block == nullptr || sub_block == nullptr || value == nullptr || std::strcmp(sub_block, "\\") != 0) {
    return FALSE;
  }
  // The block's length is its first WORD; FindFixedFileInfo checks everything inside it.
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  const std::size_t block_length = static_cast<std::size_t>(bytes[0] | (bytes[1] << 8));
  const auto info = quorb::FindFixedFileInfo(std::span<const std::uint8_t>(bytes, block_length));
  if (!info || info->empty()) return FALSE;
  *value = const_cast<std::uint8_t*>(info->data());
  if (length != nullptr) *length = static_cast<UINT>(info->size());
  return TRUE;
}
