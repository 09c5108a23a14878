// Prints the file version the launcher reads from an executable, as "a,b,c,d", or "none".
#include <cstdio>

#include "env/version_check.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: file_version <executable>\n");
    return 2;
  }
  char version[24];
  if (GetFileVersionString(argv[1], version) == 0) {
    std::printf("none\n");
    return 1;
  }
  std::printf("%s\n", version);
  return 0;
}
