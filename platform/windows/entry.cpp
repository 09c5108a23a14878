// The program's entry, as any framework application on Windows has it: the system calls WinMain,
// which hands over to the framework. Compiled into each executable that links the platform layer
// (a static library's member that nothing refers to would not be linked in).
#include <windows.h>

#include "platform/framework.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
  return AfxWinMain(instance, previous, command_line, show);
}
