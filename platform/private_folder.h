// The update's own folder: made new inside a temporary folder for one update, entered only by
// this user, and removed, with what the launcher put there, when the object goes. Nobody else can
// block the names in it, nor change the bytes between their check and their start.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform_file.h"

namespace quorb {

class PrivateFolder {
 public:
  // Makes a folder named `prefix` and six random characters inside `temp_dir` (which ends in a
  // separator). Nothing, with the reason in GetLastError, when it cannot.
  // POSIX: mkdtemp (mode 0700) in a trusted folder, then opened at once and checked (this
  // user's, 0700, empty); its files are reached only through that descriptor (path() is
  // /proc/self/fd/<n>), so that no rename of its name, or of a folder above it, by anyone can
  // redirect them. When `temp_dir` cannot run programs (mounted noexec), the folder is made in
  // the user's own temporary folder instead.
  // Windows: a random name, and a protected access list that grants only this user.
  [[nodiscard]] static std::optional<PrivateFolder> Create(const char* temp_dir, const char* prefix);

  // Removes what updates of this user's that were ended outright (SIGKILL, a power cut, a
  // logoff) left in `temp_dir`: each folder named `prefix` and six letters or digits that is this
  // user's own and that no live launcher holds, with everything in it. For the holder of the
  // update lock only: while it holds the lock no other launcher of the user makes or uses one.
  // A link there, or inside such a folder, is removed as a name and never followed; anything not
  // named so, or another user's, stays.
  // POSIX: also in the user's own temporary folder when `temp_dir` cannot run programs (Create
  // puts updates there then); a folder stays while the launcher that made it lives (it holds a
  // lock on it).
  // Windows: a removal that meets a sharing violation (a virus scanner still reading the file) is
  // tried again for two seconds; what still cannot go stays, for a later run.
  static void RemoveLeftovers(const char* temp_dir, const char* prefix);

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  // Removes the files named by File() and the folder, whatever happened meanwhile. Windows: a
  // file another program holds open is tried again for two seconds, as in RemoveLeftovers; one
  // that a program it started still runs from may stay, for a later run's RemoveLeftovers.
  ~PrivateFolder();

  // The path of the file `name` inside it, to open, create or start: through the folder's
  // descriptor on POSIX. The file is removed with the folder.
  [[nodiscard]] std::string File(const char* name);
  // Its name in the temporary folder, as a person would find it.
  [[nodiscard]] const std::string& name() const { return m_name; }

 private:
  PrivateFolder(PlatformFile folder, std::string name, std::string path)
      : m_folder(folder), m_name(std::move(name)), m_path(std::move(path)) {}
  PlatformFile m_folder = InvalidPlatformFile();  // POSIX: the folder's descriptor
  std::string m_name;
  std::string m_path;  // where its files are reached
  std::vector<std::string> m_files;
};

}  // namespace quorb
