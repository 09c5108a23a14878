#include "app/launcher_app.h"

// The one application object; constructing it makes it the framework's current application.
static CLauncherApp theApp;

// On Windows the framework's own WinMain is the entry, as in any framework application.
#ifndef _WIN32
int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
#endif
