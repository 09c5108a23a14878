// The command line of quorb-sign's commands: `--name value` options and the files between them.
#pragma once

#include <map>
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

}  // namespace quorb
