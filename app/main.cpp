#include "app/launcher_app.h"

// The one application object; constructing it makes it the framework's current application.
static CLauncherApp theApp;

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
