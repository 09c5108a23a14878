#include "app/launcher_app.h"
#include "platform/process.h"

#ifndef _WIN32
#include <cstdio>
#include <cstdlib>
#endif

// The one application object; constructing it makes it the framework's current application.
static CLauncherApp theApp;

// On Windows the framework's own WinMain is the entry, as in any framework application.
#ifndef _WIN32
int main(int argc, char** argv) {
  // Before any thread starts: a signal that asks the run to end must find its handler wherever
  // it lands.
  quorb::InstallStopSignals();
  const int code = AfxWinMain(argc, argv);
#ifdef QUORB_EXIT_IN_FULL
  // A sanitizer build does its checks (leaks among them) as the process exits.
  return code;
#else
  // When the launcher is done, the client has started or its message has been shown, every file
  // it wrote is closed and every thread it started has ended. What exit would still do is the
  // libraries' own teardown: OpenSSL and the thirty libraries libcurl brings free their tables,
  // from code that must first be paged in. That is about a millisecond, 5% of a run that starts
  // a current client, for memory the system takes back at once.
  std::fflush(nullptr);
  std::quick_exit(code);
#endif
}
#endif
