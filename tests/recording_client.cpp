// A stand-in for the Korvimbale client. It records what it was started with: its arguments and
// the hand-off file its one argument names. With QUORB_TEST_RECORD_DIR set it writes the record
// to a file of its own there, start-<pid>.txt (whole, by a rename, so a reader never sees half of
// it); otherwise it prints it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
  std::ostringstream record;
  record << "argc=" << argc << "\n";
  for (int i = 0; i < argc; ++i) record << "argv[" << i << "]=" << argv[i] << "\n";
  if (argc > 1) {
    std::ifstream handoff(argv[1], std::ios::binary);
    record << "--- hand-off file" << (handoff ? "" : " (unreadable)") << "\n";
    record << handoff.rdbuf();
  }
  const char* dir = std::getenv("QUORB_TEST_RECORD_DIR");
  if (dir == nullptr || *dir == '\0') {
    std::fputs(record.str().c_str(), stdout);
    return 0;
  }
  const std::string target = std::string(dir) + "/start-" + std::to_string(getpid()) + ".txt";
  const std::string part = target + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << record.str();
  }
  return std::rename(part.c_str(), target.c_str()) == 0 ? 0 : 1;
}
