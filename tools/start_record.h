// What a stand-in client writes: the record of its start (its arguments, and the text of the
// hand-off file that its one argument names), and, as a setup program, the registration of the
// client it installed. The demo's client (tools/demo_client.cpp) and the tests' recording client
// write them alike, and the demo and the tests' fixtures read them.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace quorb {

// "argc=<n>\n", then "argv[<i>]=<argument>\n" for each argument.
inline std::string StartArguments(int argc, char** argv) {
  std::ostringstream record;
  record << "argc=" << argc << "\n";
  for (int i = 0; i < argc; ++i) record << "argv[" << i << "]=" << argv[i] << "\n";
  return record.str();
}

// The arguments and, when there is one after the program, "--- hand-off file\n" and the text of
// the file it names ("--- hand-off file (unreadable)\n" when that cannot be opened).
inline std::string ClientStartRecord(int argc, char** argv) {
  std::string record = StartArguments(argc, argv);
  if (argc > 1) {
    std::ifstream handoff(argv[1], std::ios::binary);
    std::ostringstream content;
    content << handoff.rdbuf();
    record += std::string("--- hand-off file") + (handoff ? "" : " (unreadable)") + "\n" + content.str();
  }
  return record;
}

// Text as a REGEDIT4 string value holds it: "\" and "\"" escaped.
inline std::string RegString(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A whole system.reg that registers the client at `exe_path` in "EXEPATH", as a setup program
// writes it.
inline std::string ClientRegistration(const std::string& exe_path) {
  return "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\r\n\"EXEPATH\"=\"" +
         RegString(exe_path) + "\"\r\n";
}

// Writes `text` to `path` through a file beside it and a rename, so that a reader finds the file
// either whole or not there.
[[nodiscard]] inline bool WriteWhole(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return false;
  }
  std::error_code error;
  std::filesystem::rename(part, path, error);
  if (error) std::filesystem::remove(part, error);
  return !error;
}

}  // namespace quorb
