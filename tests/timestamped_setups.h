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
//   ess-v1              by /ess-v1                    counts, runs after expiry
//   via-intermediate    by /via-intermediate          counts, runs after expiry
//   unstamped           no timestamp                  refused after expiry
//   other-root          by /other-root                does not count
//   code-signing        by /code-signing              does not count
//   no-ess              by /no-ess                    does not count
//   via-server-intermediate  by /via-server-intermediate  does not count
//   other-bytes         unstamped, with the token of stamped (over another signature value)
//   outside-validity    by /tsa, signed by a certificate that had expired long before (expired.pem)
//   next-year           by /next-year, signed by a certificate valid only around that time: it
//                       would run if the token's time counted
inline const std::vector<TimestampedSetup> kTimestampedSetups = {
    {"stamped", "stamped by an authority under the timestamp root", true, true},
    {"ess-v1", "stamped by an authority named in a signingCertificate attribute", true, true},
    {"via-intermediate", "stamped by an authority under an intermediate that names no usages", true, true},
    {"unstamped", "unstamped", false, false},
    {"other-root", "stamped by an authority under another root", false, false},
    {"code-signing", "stamped by a certificate without timeStamping", false, false},
    {"no-ess", "stamped without an ESS attribute naming the authority", false, false},
    {"via-server-intermediate", "stamped by an authority under an intermediate limited to serverAuth", false, false},
    {"other-bytes", "a token over another signature", false, false},
    {"outside-validity", "a token whose time lies outside the signer's validity", true, false},
    {"next-year", "a token dated next year, when its signer is valid", false, false},
};

// Signs every file of kTimestampedSetups into `dir` with quorb-sign; returns the time the
// short-lived signer's validity ends, which is `seconds` from now.
std::int64_t MakeTimestampedSetups(const std::string& program_file, const std::string& dir,
                                   const LoopbackTimestampAuthority& tsa, int seconds);

// A file's appended signature cut out: {content, signature DER}.
[[nodiscard]] std::pair<std::string, std::string> SplitSignature(const std::string& signed_file);

}  // namespace quorb::testing
