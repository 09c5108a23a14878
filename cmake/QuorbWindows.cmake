# The platform layer on Windows: the system's own operations come from the SDK (mingw-w64's
# headers and import libraries); platform/windows/ holds only what an application framework
# would provide, and the few helpers of our own that the shared headers declare.

target_sources(quorb_platform PRIVATE
  platform/windows/code_signature.cpp
  platform/windows/diagnostic_log.cpp
  platform/windows/error.cpp
  platform/windows/file.cpp
  platform/windows/framework.cpp
  platform/windows/handles.cpp
  platform/windows/network.cpp
  platform/windows/opened_file.cpp
  platform/windows/process.cpp
  platform/windows/record_file.cpp
  platform/windows/private_folder.cpp
  platform/windows/update_lock.cpp
)
# The entry (WinMain) goes into every executable that links the layer: a library member that
# nothing refers to would not be linked in.
target_sources(quorb_platform INTERFACE "${CMAKE_SOURCE_DIR}/platform/windows/entry.cpp")
# Only the headers each operation needs; no min/max macros to clash with the C++ library.
target_compile_definitions(quorb_platform PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(quorb_platform PUBLIC
  user32    # message boxes, the dialog manager, timers, string resources
  comctl32  # the download dialog's progress bar
  shell32   # SHGetSpecialFolderLocation, SHGetPathFromIDListA, ShellExecuteExA (a setup started elevated)
  ole32     # COM for the shell, while it starts a program elevated
  winhttp   # the user's proxy settings
  version   # GetFileVersionInfoA, VerQueryValueA
  advapi32  # the registry, the process token, security descriptors
  wintrust  # WinVerifyTrust: Authenticode
  crypt32   # certificate chains and names
  bcrypt    # random folder names
)

# quorb_windows_executable(<target>): a Windows program of the GUI subsystem (no console window),
# linked with its C and C++ runtimes and the threads library built in, so that it needs no DLL
# beside the system's.
function(quorb_windows_executable target)
  target_link_options(${target} PRIVATE -mwindows -static -static-libgcc -static-libstdc++)
endfunction()
