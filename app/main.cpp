#include "app/launcher_app.h"

#ifndef _WIN32
#include <cstdio>
#include <cstdlib>
#endif

// The one application object; constructing it makes it the framework's current application.
static CLauncherApp theApp;

// On Windows the framework's own WinMain is the entry, as in any framework application.
#ifndef _WIN32
int main(int argc, char** argv) {
  const int code = AfxWinMain(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
  // A sanitizer build checks for leaks as the process exits: it takes the whole way out.
  return code;
#else
  // When the launcher is done, the client has started or its message has been shown, and every
  // file it wrote is closed. What exit would still do is the libraries' own teardown: OpenSSL,
  // libcurl and their thirty dependencies free their tables, from code that must first be paged
  // in. That is about a millisecond, 4% of a run that starts a current client, for memory the
  // system takes back at once.
  std::fflush(nullptr);
  std::quick_exit(code);
#endif
}
#endif
