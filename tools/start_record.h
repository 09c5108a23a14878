// What a stand-in client records of its start: its arguments, and the text of the hand-off file
// that its one argument names. The demo's client (tools/demo_client.cpp) and the tests' recording
// client write the same record, which the demo shows and the tests' fixtures read.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace quorb
