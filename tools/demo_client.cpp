// The demo's Korvimbale client, which is also the demo's setup program: scripts/demo signs it as
// KorvimbaleSetup.exe. A program of its own, built with the product and needing nothing of the
// tests; its file version, 1.2.0.1, is stamped by quorb_add_version_resource.
//
// Started under the name KorvimbaleSetup.exe it is the setup program: it installs a copy of itself
// as "<QUORB_PREFIX>/Program Files/Korvimbale Updated/korvimbale client" and registers that path
// as EXEPATH in <QUORB_PREFIX>/system.reg, as a client's installation does; it exits 1 when it
// could not. Started under any other name it is the client, whose one argument names the hand-off
// file.
//
// Either way it records what it was started with (and, as the client, the hand-off file's text).
// The launcher gives the programs it starts the null device for their output, as Windows does, so
// the record goes to a file of its own in $QUORB_DEMO_RECORD_DIR, <setup|client>-<pid>.txt, whole
// (by a rename, so that a reader never sees half of it); without that variable it is printed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tools/start_record.h"

namespace quorb::demo {
namespace {

constexpr std::string_view kSetupName = "KorvimbaleSetup.exe";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// `heading` and the record, into the record folder when there is one, else on standard output.
void Publish(const char* kind, const char* heading, const std::string& record) {
  const std::string dir = Env("QUORB_DEMO_RECORD_DIR");
  if (dir.empty()) {
    std::printf("%s:\n%s", heading, record.c_str());
    std::fflush(stdout);
    return;
  }
  const std::filesystem::path file =
      std::filesystem::path(dir) / (std::string(kind) + "-" + std::to_string(::getpid()) + ".txt");
  if (!quorb::WriteWhole(file, std::string(heading) + ":\n" + record)) {
    std::fprintf(stderr, "demo client: cannot write its record %s\n", file.c_str());
  }
}

int RunAsSetup(int argc, char** argv) {
  Publish("setup", "KorvimbaleSetup.exe: the setup program ran with", StartArguments(argc, argv));
  const std::string prefix = Env("QUORB_PREFIX");
  if (prefix.empty()) {
    std::fprintf(stderr, "KorvimbaleSetup.exe: QUORB_PREFIX names no machine to install on\n");
    return 1;
  }
  const std::filesystem::path folder = std::filesystem::path(prefix) / "Program Files" / "Korvimbale Updated";
  const std::filesystem::path client = folder / "korvimbale client";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!error) {
    std::filesystem::copy_file("/proc/self/exe", client, std::filesystem::copy_options::overwrite_existing, error);
  }
  if (!error) {
    using std::filesystem::perms;
    std::filesystem::permissions(
        client, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec,
        error);
  }
  if (error) {
    std::fprintf(stderr, "KorvimbaleSetup.exe: cannot install %s: %s\n", client.c_str(), error.message().c_str());
    return 1;
  }
  if (!quorb::WriteWhole(std::filesystem::path(prefix) / "system.reg", quorb::ClientRegistration(client.string()))) {
    std::fprintf(stderr, "KorvimbaleSetup.exe: cannot register the client in %s/system.reg\n", prefix.c_str());
    return 1;
  }
  return 0;
}

int RunAsClient(int argc, char** argv) {
  Publish("client", "client: the client was started with", ClientStartRecord(argc, argv));
  return 0;
}

}  // namespace
}  // namespace quorb::demo

int main(int argc, char** argv) {
  const std::string_view self = argc > 0 ? argv[0] : "";
  if (self.ends_with(quorb::demo::kSetupName)) return quorb::demo::RunAsSetup(argc, argv);
  return quorb::demo::RunAsClient(argc, argv);
}
