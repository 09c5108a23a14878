// The checks of a parameter file's text that need nothing but the text: what the launcher will
// read from it, found with the launcher's own profile reader and key table, and every way in which
// that differs from what an operator most likely meant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorb {

struct ParamProblem {
  std::size_t line = 0;  // from 1
  std::string text;
};

struct ParamCheckOptions {
  // The SERIAL published last: this file's must be above it.
  std::optional<std::uint64_t> last_serial;
};

// A key as the launcher reads it: the line it uses and the value there, before any cut.
struct ReadKey {
  std::size_t line = 0;
  std::string value;
};

// What a check found the launcher reads, beside the problems.
struct ParamReading {
  bool has_param_section = false;
  std::size_t signed_line = 0;  // the [SIGNED] header the launcher reads; 0 when there is none
  std::optional<ReadKey> quorb_version;
  std::optional<ReadKey> quorb_setup;
  std::optional<ReadKey> serial;
  std::optional<ReadKey> expires;
  std::optional<ReadKey> setup_sha256;
};

// Every problem of `text` as a parameter file, in line order, each named in its line; `reading`
// gets what the launcher reads. The signature, a setup program and a client are checked by the
// caller, with `reading`'s lines.
[[nodiscard]] std::vector<ParamProblem> CheckParamText(std::string_view text, const ParamCheckOptions& options,
                                                       ParamReading& reading);

}  // namespace quorb
