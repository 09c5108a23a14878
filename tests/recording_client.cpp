// A stand-in for the Korvimbale client and its setup program.
//
// As the client, it records what it was started with: its arguments and the hand-off file its
// one argument names. With QUORB_TEST_RECORD_DIR set it writes the record to a file of its own
// there, start-<pid>.txt (whole, by a rename, so a reader never sees half of it); otherwise it
// prints it.
//
// Started under the name KorvimbaleSetup.exe it is the setup program instead: it records
// setup-<pid>.txt, installs a copy of itself (or of $QUORB_TEST_SETUP_INSTALLS) as
// "<prefix>/Program Files/Korvimbale Updated/korvimbale client", registers that path in
// <prefix>/system.reg, and exits with $QUORB_TEST_SETUP_EXIT (default 0).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/regedit.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void Publish(const std::string& kind, const std::string& text) {
  const std::string dir = Env("QUORB_TEST_RECORD_DIR");
  if (dir.empty()) {
    const char* heading = kind == "setup" ? "the setup program ran with" : "the client was started with";
    std::printf("%s %s:\n%s", kind == "setup" ? "KorvimbaleSetup.exe:" : "client:", heading, text.c_str());
    std::fflush(stdout);
    return;
  }
  const std::string target = dir + "/" + kind + "-" + std::to_string(getpid()) + ".txt";
  const std::string part = target + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(part.c_str(), target.c_str());
}

std::string Arguments(int argc, char** argv) {
  std::ostringstream record;
  record << "argc=" << argc << "\n";
  for (int i = 0; i < argc; ++i) record << "argv[" << i << "]=" << argv[i] << "\n";
  return record.str();
}

int RunAsSetup(int argc, char** argv) {
  Publish("setup", Arguments(argc, argv));
  const std::string prefix = Env("QUORB_PREFIX");
  std::string source = Env("QUORB_TEST_SETUP_INSTALLS");
  if (source.empty()) source = "/proc/self/exe";
  const std::string folder = prefix + "/Program Files/Korvimbale Updated";
  const std::string client = folder + "/korvimbale client";
  ::mkdir((prefix + "/Program Files").c_str(), 0755);
  ::mkdir(folder.c_str(), 0755);
  {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(client, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  ::chmod(client.c_str(), 0755);
  std::ofstream reg(prefix + "/system.reg", std::ios::binary | std::ios::trunc);
  reg << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\r\n\"EXEPATH\"=\""
      << quorb::testing::RegString(client) << "\"\r\n";
  reg.close();
  const std::string code = Env("QUORB_TEST_SETUP_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  if (self.size() >= 19 && self.compare(self.size() - 19, 19, "KorvimbaleSetup.exe") == 0) {
    return RunAsSetup(argc, argv);
  }
  std::string record = Arguments(argc, argv);
  if (argc > 1) {
    std::ifstream handoff(argv[1], std::ios::binary);
    std::ostringstream content;
    content << handoff.rdbuf();
    record += std::string("--- hand-off file") + (handoff ? "" : " (unreadable)") + "\n" + content.str();
  }
  Publish("start", record);
  return 0;
}
