/*
 * Tests the Windows process helpers. AppendCommandLineArgument must build the expected text and
 * survive a round trip through CommandLineToArgvW, and on overflow it must leave the buffer as it
 * was. StartProgramElevated must start cmd.exe and hand back a process handle that can be waited
 * on and read for an exit code.
 */
#include "platform/process.h"

#include <windows.h>

#include <shellapi.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/handles.h"

namespace quorb {
namespace {

// The arguments the system's own splitter reads from a command line, as the C runtime does.
std::vector<std::string> SplitAsTheSystemDoes(const char* command_line) {
  // With a length of -1 the count includes the terminating null, so `wide` carries one extra
  // L'\0', where CommandLineToArgvW stops.
  const int size = MultiByteToWideChar(CP_ACP, 0, command_line, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, command_line, -1, wide.data(), size);
  int count = 0;
  wchar_t** args = CommandLineToArgvW(wide.c_str(), &count);
  std::vector<std::string> out;
  for (int i = 0; args != nullptr && i < count; ++i) {
    const int n = WideCharToMultiByte(CP_ACP, 0, args[i], -1, nullptr, 0, nullptr, nullptr);
    // `n` also counts the null, so the string gets n - 1 bytes; an empty argument gives n == 1,
    // and the n > 1 check skips the write into a zero-length buffer.
    std::string arg(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, args[i], -1, arg.data(), n, nullptr, nullptr);
    out.push_back(arg);
  }
  LocalFree(args);
  return out;
}

TEST(CommandLineTest, EachArgumentComesBackWholeWhateverItHolds) {
  struct Case {
    const char* program;
    const char* argument;
    const char* line;  // as built
  };
  const Case cases[] = {
      {"C:\\Korvimbale\\client.exe", "C:\\Temp\\Qrb1A.tmp", "C:\\Korvimbale\\client.exe C:\\Temp\\Qrb1A.tmp"},
      {"C:\\Program Files\\Korvimbale Client\\korvimbale client.exe",
       "C:\\Users\\Jo Ann\\AppData\\Local\\Temp\\Qrb1A.tmp",
       "\"C:\\Program Files\\Korvimbale Client\\korvimbale client.exe\" "
       "\"C:\\Users\\Jo Ann\\AppData\\Local\\Temp\\Qrb1A.tmp\""},
      {"C:\\Program Files\\client.exe", "C:\\Temp\\Qrb1A.tmp", "\"C:\\Program Files\\client.exe\" C:\\Temp\\Qrb1A.tmp"},
      {"C:\\a\\client.exe", "C:\\tab\there\\", "C:\\a\\client.exe \"C:\\tab\there\\\\\""},
      {"C:\\a\\client.exe", "say \"hi\"\\", "C:\\a\\client.exe \"say \\\"hi\\\"\\\\\""},
      {"C:\\a\\client.exe", "", "C:\\a\\client.exe \"\""},
  };
  for (const Case& c : cases) {
    char line[MAX_PATH] = "";
    ASSERT_TRUE(AppendCommandLineArgument(line, sizeof(line), c.program)) << c.program;
    ASSERT_TRUE(AppendCommandLineArgument(line, sizeof(line), c.argument)) << c.argument;
    EXPECT_STREQ(line, c.line);
    // Every case must split back into exactly the program and the argument. For example, `say
    // "hi"\` goes out as `"say \"hi\"\\"`: each quote gets one escaping backslash, and the
    // trailing backslash is doubled so it does not escape the closing quote.
    EXPECT_EQ(SplitAsTheSystemDoes(line), (std::vector<std::string>{c.program, c.argument})) << line;
  }
}

TEST(CommandLineTest, AnArgumentThatDoesNotFitLeavesTheLineAsItWas) {
  char line[16] = "client.exe";
  EXPECT_FALSE(AppendCommandLineArgument(line, sizeof(line), "a b"));  // "client.exe \"a b\"" is 17 bytes
  EXPECT_STREQ(line, "client.exe");
  // "client.exe abcd" is 15 characters, so with its null it fits the 16 bytes exactly.
  EXPECT_TRUE(AppendCommandLineArgument(line, sizeof(line), "abcd"));
  EXPECT_STREQ(line, "client.exe abcd");
}

// What a setup program that needs administrator rights gets: the shell's "runas" start, waited
// for on its handle. (Wine runs every program elevated and never asks; on Windows the user is
// asked to allow it, and declining gives ERROR_CANCELLED.)
TEST(ElevatedStartTest, TheProgramRunsAndItsEndCanBeWaitedFor) {
  char system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryA(system, sizeof(system)), 0u);
  const std::string cmd = std::string(system) + "\\cmd.exe";
  PROCESS_INFORMATION info{};
  // "/c exit 7" makes cmd end with code 7, so reading 7 back shows the handle belongs to the
  // started program.
  ASSERT_TRUE(StartProgramElevated(cmd.c_str(), "/c exit 7", &info)) << GetLastError();
  ASSERT_NE(info.hProcess, nullptr);
  // The shell start yields only a process handle, and StartProgramElevated zeroes the rest of
  // `info`.
  EXPECT_EQ(info.hThread, nullptr);
  EXPECT_NE(info.dwProcessId, 0u);
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(info.hProcess);

  // The call fails before it writes `info`, leaving the shell's reason in GetLastError.
  EXPECT_FALSE(StartProgramElevated((std::string(system) + "\\no such program.exe").c_str(), nullptr, &info));
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace
}  // namespace quorb
