// The DEFAULTDIR template from the parameter file, expanded into its 260-byte buffer.
#include <cstdlib>
#include <cstring>
#include <string>

#include "env/folders.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A desktop and a Program Files folder of fixed names, so that runs repeat.
  setenv("HOME", "/nonexistent/fuzz home with a fairly long name to make expansions reach the limit", 1);
  // A machine below a file: its Program Files folder can never be made, so a run makes nothing.
  setenv("QUORB_PREFIX", "/dev/null/fuzz prefix", 1);
  unsetenv("XDG_CONFIG_HOME");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string dir_template(reinterpret_cast<const char*>(data), size < 255 ? size : 255);
  char result[MAX_PATH];
  std::memset(result, 'x', sizeof(result));
  const bool ok = ExpandDirTemplate(dir_template.c_str(), result);
  const std::size_t length = strnlen(result, sizeof(result));
  if (length >= sizeof(result)) __builtin_trap();  // never without its terminator
  if (ok && length > 0 && result[length - 1] != '/' && result[length - 1] != '\\') __builtin_trap();
  if (!ok && length != 0) __builtin_trap();
  return 0;
}
