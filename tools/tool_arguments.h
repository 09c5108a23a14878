// What quorb-sign's commands share: their command line (`--name value` options and the files
// between them), how a command says it failed, and whole-file reads.
#pragma once

#include <openssl/err.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorb {

struct ToolArguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> files;
};

// Reads argv[first] onwards into `out`. False when an option lacks its value.
[[nodiscard]] inline bool ParseToolArguments(int argc, char** argv, int first, ToolArguments& out) {
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) return false;
      out.options[arg.substr(2)] = argv[++i];
    } else {
      out.files.push_back(arg);
    }
  }
  return true;
}

// Writes "quorb-sign: <what>" and then OpenSSL's queued errors to stderr; returns 1, the exit
// status of a command that failed.
inline int ToolFail(const std::string& what) {
  std::fprintf(stderr, "quorb-sign: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  return 1;
}

// The whole of the file at `path`; nothing when it cannot be opened or read to its end.
[[nodiscard]] inline std::optional<std::string> ReadToolFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace quorb
