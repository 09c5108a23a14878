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
// <prefix>/system.reg, and exits with $QUORB_TEST_SETUP_EXIT (default 0). With
// $QUORB_TEST_SETUP_SLEEP_MS it takes that long first, and it records "overlap-<pid>.txt" when
// another setup program is running at the same time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/start_record.h"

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
  (void)quorb::WriteWhole(dir + "/" + kind + "-" + std::to_string(getpid()) + ".txt", text);
}

// Marks a setup program as running in the record folder for its lifetime; a mark that is there
// already means two setup programs overlap.
class RunningMark {
 public:
  RunningMark() : m_path(Env("QUORB_TEST_RECORD_DIR") + "/setup-running") {
    if (Env("QUORB_TEST_RECORD_DIR").empty()) return;
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      Publish("overlap", "another setup program was running\n");
      return;
    }
    ::close(fd);
    m_owned = true;
  }
  ~RunningMark() {
    if (m_owned) ::unlink(m_path.c_str());
  }

 private:
  std::string m_path;
  bool m_owned = false;
};

int RunAsSetup(int argc, char** argv) {
  const RunningMark mark;
  Publish("setup", quorb::StartArguments(argc, argv));
  if (const std::string sleep_ms = Env("QUORB_TEST_SETUP_SLEEP_MS"); !sleep_ms.empty()) {
    ::usleep(static_cast<useconds_t>(std::atoi(sleep_ms.c_str())) * 1000);
  }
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
  reg << quorb::ClientRegistration(client);
  reg.close();
  const std::string code = Env("QUORB_TEST_SETUP_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}

// What the descriptor `fd` of this process is open on, as /proc names it; "closed" when none.
std::string DescriptorTarget(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "closed";
}

// With QUORB_TEST_STREAMS set: records what its standard input, output and error are, and each
// other descriptor it was started with (kind "streams-setup" or "streams-client"); a client then
// stays that many milliseconds, as a game does.
void RecordStreams(const char* kind, bool stay) {
  const std::string stay_ms = Env("QUORB_TEST_STREAMS");
  if (stay_ms.empty()) return;
  std::string record;
  for (int stream = 0; stream <= 2; ++stream) record += std::to_string(stream) + "=" + DescriptorTarget(stream) + "\n";
  std::vector<int> others;
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(listing)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != ::dirfd(listing)) others.push_back(fd);
    }
    ::closedir(listing);
  }
  std::sort(others.begin(), others.end());
  for (const int fd : others) record += std::to_string(fd) + "=" + DescriptorTarget(fd) + "\n";
  Publish(kind, record);
  if (stay) ::usleep(static_cast<useconds_t>(std::atoi(stay_ms.c_str())) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  if (self.size() >= 19 && self.compare(self.size() - 19, 19, "KorvimbaleSetup.exe") == 0) {
    RecordStreams("streams-setup", false);
    return RunAsSetup(argc, argv);
  }
  Publish("start", quorb::ClientStartRecord(argc, argv));
  RecordStreams("streams-client", true);
  return 0;
}
