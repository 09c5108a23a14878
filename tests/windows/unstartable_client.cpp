// A library with a current client's file version: the version check passes, but the system
// cannot start it as a program.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
