// Setup programs signed by the operators' signing tool with a certificate that expires seconds
// after signing, stamped (or not) by the loopback time-stamping authority's routes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/timestamp_authority.h"

namespace quorb::testing {

struct TimestampedSetup {
  const char* name;   // also its file name in the folder
  const char* what;   // for failure messages
  bool counts;        // its timestamp counts under the tests' timestamp root
  bool runs_expired;  // it runs once its signer has expired, with the timestamp root built in
};

// The files, each `program` signed in `dir`:
//   stamped             by /tsa                       counts, runs after expiry
//   unstamped           no timestamp                  refused after expiry
//   other-root          by /other-root                does not count
//   code-signing        by /code-signing              does not count
//   other-bytes         unstamped, with the token of stamped (over another signature value)
//   outside-validity    by /tsa, signed by a certificate that had expired long before (expired.pem)
inline const std::vector<TimestampedSetup> kTimestampedSetups = {
    {"stamped", "stamped by an authority under the timestamp root", true, true},
    {"unstamped", "unstamped", false, false},
    {"other-root", "stamped by an authority under another root", false, false},
    {"code-signing", "stamped by a certificate without timeStamping", false, false},
    {"other-bytes", "a token over another signature", false, false},
    {"outside-validity", "a token whose time lies outside the signer's validity", true, false},
};

// Signs every file of kTimestampedSetups into `dir` with quorb-sign; returns the time the
// short-lived signer's validity ends, which is `seconds` from now.
std::int64_t MakeTimestampedSetups(const std::string& program_file, const std::string& dir,
                                   const LoopbackTimestampAuthority& tsa, int seconds);

// A file's appended signature cut out: {content, signature DER}.
[[nodiscard]] std::pair<std::string, std::string> SplitSignature(const std::string& signed_file);

}  // namespace quorb::testing
