/*
 * Tests the POSIX CreateProcessA against process.h: how the command line becomes argv, and which
 * error code a failed start leaves. The argument test copies a recording client into a temporary
 * folder, under a name with blanks, and points QUORB_TEST_RECORD_DIR at that folder. After each
 * run it reads back the file beginning with "start-" that it finds there. The failure test checks
 * GetLastError and that no process handle is filled in.
 */
#include "platform/process.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "tests/support/files.h"

namespace quorb {
namespace {

// Starts `program` with `command_line` and waits for it; false when it could not start.
bool RunAndWait(const std::string& program, std::string command_line) {
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return false;
  }
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);  // ended stays ended
  EXPECT_TRUE(CloseHandle(info.hThread));
  EXPECT_TRUE(CloseHandle(info.hProcess));
  return true;
}

TEST(CreateProcessTest, TheRestOfTheCommandLineIsOneArgument) {
  testing::ScopedTempDir dir;
  testing::ScopedEnv env;
  env.Set("QUORB_TEST_RECORD_DIR", dir.path().c_str());
  const std::string program = dir.Join("client with blanks");
  testing::WriteFile(program, testing::ReadFile(QUORB_RECORDING_CLIENT), 0755);

  struct Case {
    std::string command_line;
    std::string expected_args;
  };
  // The text after the program's path and one blank is one argument, blanks and all. A line that
  // does not begin with the path gives argv[0] alone, and a trailing blank gives an empty argv[1].
  const Case cases[] = {
      {program + " /tmp/a b/Qrb1.tmp", "argc=2\nargv[0]=" + program + "\nargv[1]=/tmp/a b/Qrb1.tmp\n"},
      {program, "argc=1\nargv[0]=" + program + "\n"},
      {"other words", "argc=1\nargv[0]=" + program + "\n"},
      {program + " ", "argc=2\nargv[0]=" + program + "\nargv[1]=\n"},
  };
  for (const Case& c : cases) {
    // The previous row's record is removed first; otherwise the scan below could read it when this
    // run leaves none.
    for (const std::string& name : testing::ListDir(dir.path())) {
      if (name.starts_with("start-")) ::unlink(dir.Join(name).c_str());
    }
    ASSERT_TRUE(RunAndWait(program, c.command_line)) << c.command_line;
    std::string record;
    for (const std::string& name : testing::ListDir(dir.path())) {
      if (name.starts_with("start-")) record = testing::ReadFile(dir.Join(name));
    }
    // Only the start is compared, since the record may go on past the arguments.
    EXPECT_EQ(record.substr(0, c.expected_args.size()), c.expected_args) << c.command_line;
  }
}

TEST(CreateProcessTest, FailuresCarryTheSystemsErrorCode) {
  testing::ScopedTempDir dir;
  const std::string not_executable = dir.Join("plain file");
  testing::WriteFile(not_executable, "#!/bin/sh\n", 0644);
  struct Case {
    std::string program;
    DWORD error;
  };
  // An empty path and a missing file give ENOENT, since nothing is searched for. A file without
  // execute permission (even one with a #! line) and a folder both give EACCES.
  const Case cases[] = {
      {"", ENOENT},
      {dir.Join("missing"), ENOENT},
      {not_executable, EACCES},
      {dir.path(), EACCES},
  };
  for (const Case& c : cases) {
    std::string command_line = c.program + " arg";
    PROCESS_INFORMATION info{};
    STARTUPINFOA startup{};
    // Cleared so that a code left by an earlier call cannot pass.
    SetLastError(0);
    EXPECT_FALSE(CreateProcessA(c.program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &info))
        << c.program;
    EXPECT_EQ(GetLastError(), c.error) << c.program;
    EXPECT_EQ(info.hProcess, nullptr);
  }
}

}  // namespace
}  // namespace quorb
