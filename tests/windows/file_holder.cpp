// Holds a file open the way another program may hold LauncherParam.ini: no sharing at all, so that
// every other open of it meets a sharing violation. Says so by creating a second file, then lets go
// when a third file appears (or after ten minutes).
//
//   file_holder <file to hold> <file made once it is held> <file whose appearance ends the hold>
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const HANDLE held =
      CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  const HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  for (int waited = 0; waited < 600 * 20 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; ++waited) {
    Sleep(50);
  }
  CloseHandle(held);
  return 0;
}
