// What a launcher is built for: its download server, the publisher whose setup programs it
// runs, and the roots their signatures must chain to. Build settings, compiled into each
// executable (see quorb_add_build_settings in CMakeLists.txt).
#pragma once

#include <cstdint>

// The parameter file's URL: the download origin followed by "/dorvel/kt/kt.ini".
extern const char kParamFileUrl[];

// The Common Name that a setup program's signer certificate must carry.
extern const char kSetupPublisher[];

// The largest setup program that is downloaded, in bytes.
extern const std::uint64_t kMaxSetupBytes;

// The parameter file must carry the operator's signature ("kt.ini.sig" beside it) and a
// [SIGNED] section whose serial and expiry hold; otherwise it is not used.
extern const bool kParamsSigned;

// The PEM certificates of the only roots a setup signature may chain to; may be empty.
extern "C" const char quorb_trust_anchors_pem[];

// The PEM certificates of the only roots a time-stamping authority may chain to; empty when none
// was built in, and then no timestamp counts.
extern "C" const char quorb_timestamp_anchors_pem[];
