// Folders, file deletion and the temporary folder. Paths may use `\` or `/`.
//
// POSIX: failures set the errno value that GetLastError returns.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/win_types.h"

#ifdef _WIN32
#include <windows.h>
#else
// Creates the last level of `path` only. Nonzero on success; zero when it exists already, when
// the parent is missing, or on any other failure.
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);

// Removes a file (never a folder). Nonzero on success.
BOOL DeleteFileA(LPCSTR path);

// Removes an empty folder. Nonzero on success.
BOOL RemoveDirectoryA(LPCSTR path);

// Stores the temporary folder, always ending in a separator, and returns its length without the
// NUL. When it does not fit into `size` bytes, returns the size needed (NUL included) and leaves
// the buffer untouched. Returns 0 on failure.
// POSIX: the user's own, as on Windows: $TMPDIR when set, not empty and trusted (owned by the
// user or root, and neither it nor a folder above it writable by others unless sticky), else
// $XDG_CACHE_HOME/quorb/Temp, else $HOME/.cache/quorb/Temp (made 0700 when missing; 0 when it
// cannot be made or is not trusted), else /tmp when neither HOME nor XDG_CACHE_HOME is set.
DWORD GetTempPathA(DWORD size, LPSTR buffer);

// With `unique` 0: picks a name <folder><up to 3 characters of prefix><hex number>.tmp that is
// not in use, starting from a time-based number and counting up, creates the file empty, stores
// its full path in `temp_file` (MAX_PATH bytes) and returns the number used. Returns 0 on failure
// (folder missing or not writable, or a path too long for MAX_PATH); nothing is created then.
// POSIX: the file is created with O_CREAT|O_EXCL and mode 0600.
UINT GetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR temp_file);
#endif  // _WIN32

namespace quorb {

// The temporary folder, as GetTempPathA gives it (the same results), in a form that the ANSI
// code page can write, so that every path made inside it names a real file.
// POSIX: GetTempPathA.
// Windows: the folder's name when the ANSI code page holds every character of it, else its short
// (8.3) name. When neither form can be written (a volume without short names), the user's own
// folder for the machine takes its place: %ProgramData%\QuorbLauncher\Users\<user SID>\, which
// the launcher's installer lets every user create and which is its creator's alone; made with the
// private access list of CreatePrivateFolder when missing, and used only when it is a folder,
// no reparse point, owned by the user, and the two levels above it are folders owned by
// Administrators, SYSTEM or the user. That folder also stands in for a temporary folder that is
// not there, whose name is given when it cannot. 0, with ERROR_NO_UNICODE_TRANSLATION, when no
// form is to be had: a path of question marks names no folder.
[[nodiscard]] DWORD GetAnsiTempPath(DWORD size, LPSTR buffer);

// The user's local application data folder, without a final separator, into `path` (MAX_PATH
// bytes), in a form that the ANSI code page can write. False, with `path` the empty text, when
// there is none.
// POSIX: CSIDL_LOCAL_APPDATA as SHGetSpecialFolderLocation gives it (the machine prefix).
// Windows: %LOCALAPPDATA% (made when missing) by its name or its short name, else the user's own
// folder for the machine, as GetAnsiTempPath chooses.
[[nodiscard]] bool GetAnsiLocalAppDataPath(char* path);

// Makes a new folder inside `temp_dir` (which ends in a separator) that only this user may change,
// and stores its path, without a final separator, in `folder` (MAX_PATH bytes). Each
// call makes another folder, so nobody else can have put anything there. False, with the reason
// in GetLastError and nothing made, when it cannot.
// POSIX: mkdtemp, mode 0700, only in a trusted folder (see GetTempPathA).
// Windows: a random name, and a protected access list that grants this user full access and
// SYSTEM and Administrators read and execute (an elevated setup program under an administrator's
// account reads its file), nobody else anything.
[[nodiscard]] bool CreatePrivateFolder(const char* temp_dir, const char* prefix, char* folder);

enum class DownloadFileKind {
  kDocument,     // opened or created, for reading and writing, its content kept until
                 // ReplaceFileContent; mode 0666 less the umask when new
  kNewProgram,   // always created new (an existing file fails), mode 0700: a setup program
  kKeptProgram,  // an existing setup program of this user's with one link, a cut download moved
                 // into the update's folder to be continued: opened for reading and writing, its
                 // bytes kept
};

// Opens `path` for a download to be written into: never through a symbolic link, only a
// regular file, and never another user's file. Null on failure, with the reason in GetLastError.
// POSIX: nor in a folder that is not trusted (see GetTempPathA).
// Windows: never a reparse point; others may read the file while it is written, not write it. A
// document may belong to another account (the parameter file is every user's, and its folder's
// access list says who may change it); a program is always this user's own.
[[nodiscard]] std::FILE* OpenDownloadFile(const char* path, DownloadFileKind kind);

// Makes a document from OpenDownloadFile hold exactly `size` bytes from `data`, writing nothing
// when it holds them already. The stream's position and buffer are not used. False, with the
// reason in GetLastError, when it cannot.
[[nodiscard]] bool ReplaceFileContent(std::FILE* file, const void* data, std::size_t size);

// Makes the document at `path` hold exactly `size` bytes from `data`: opened as OpenDownloadFile
// opens a kDocument (created when missing), given them by ReplaceFileContent, and closed again, so
// that it is held open only for that moment. False, with the reason in GetLastError, when it
// cannot; a file that could not be opened is left as it was.
// Windows: a file that another program holds open (a sharing violation) is tried again for two
// seconds: a second launcher or a virus scanner lets go of it soon.
[[nodiscard]] bool WriteDocumentFile(const char* path, const void* data, std::size_t size);

// The bytes that can still be written to the file system that holds `file`, as an unprivileged
// writer may; nothing when that cannot be told.
// Windows: not told; a write that finds the disk full fails the download as before.
#ifdef _WIN32
[[nodiscard]] inline std::optional<std::uint64_t> FreeSpaceFor(std::FILE* /*file*/) { return std::nullopt; }
#else
[[nodiscard]] std::optional<std::uint64_t> FreeSpaceFor(std::FILE* file);
#endif

// Empties a file from OpenDownloadFile and puts its position back at the start, so that a
// download can begin again. False, with the reason in GetLastError, when it cannot.
[[nodiscard]] bool RestartDownloadFile(std::FILE* file);

// The folder where a cut setup download waits for the next run, with its final separator, into
// `path` (MAX_PATH bytes): made when missing, for this user alone. False, with `path` the empty
// text, when there is none to be had (a cut download is then not kept).
// POSIX: $XDG_CACHE_HOME/quorb/, else $HOME/.cache/quorb/, each missing level made 0700 and only
// inside a folder that is trusted already, used only when it and every folder above it are
// trusted (see GetTempPathA).
// Windows: QuorbLauncher\ in the folder of GetAnsiLocalAppDataPath, made with a protected access
// list that grants this user alone; never a reparse point.
[[nodiscard]] bool GetKeptDownloadDir(char* path);

// What stands at `path` for a file that the launcher writes again or continues (a kept download,
// a record): kUsable only for a regular file of this user's with exactly one link whose name is
// not a symbolic link (Windows: not a reparse point). A file with a second name elsewhere (a
// hard link) would get the launcher's bytes under that name too, so it is refused, as is
// anything that is not such a file; kMissing when nothing is there.
enum class RewritableFile { kMissing, kUsable, kRefused };
[[nodiscard]] RewritableFile CheckRewritableFile(const char* path);

// Moves the file `from` to `to`, which must not exist: renamed when both lie on one volume, else
// copied (the copy never through a link, created new with the file's mode) and the original
// removed. Never follows a link at either name. False, with the reason in GetLastError, and
// nothing at `to`, when it cannot; `from` is then left as it was.
[[nodiscard]] bool MoveDownloadFile(const char* from, const char* to);

}  // namespace quorb
