// The setup update's work: download the client's setup program behind the download dialog into a
// folder of its own, verify its signature, run it and wait for it, and remove it. What the user is
// told about the outcome is the caller's (CLauncherApp::RunSetupUpdate).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace quorb {

// Where the setup program comes from, and whom it must be from.
struct SetupSource {
  const char* title = "";    // the download dialog's caption
  const char* message = "";  // the download dialog's text
  const char* url = "";
  std::string_view publisher;  // the Common Name its signer must carry
  std::string_view roots_pem;  // the only roots its signature may chain to
  // The only roots a timestamp's authority may chain to; none: no timestamp counts.
  std::string_view timestamp_roots_pem;
  std::uint64_t max_bytes = 0;
  // The SHA-256 of the whole file (its signature included) that alone may run; null: any file
  // whose signature holds.
  const std::array<std::uint8_t, 32>* expected_sha256 = nullptr;
};

enum class SetupUpdateResult {
  kRan,               // the setup program ran and has ended (its exit status is not looked at)
  kCurrentMeanwhile,  // while this launcher waited, another one's update made the client current
  kNotRun,            // nothing ran: no place for the download, the download failed, or the check refused it
  kCouldNotStart,     // it verified, but the system could not start it (see `error`)
};

struct SetupUpdateOutcome {
  SetupUpdateResult result = SetupUpdateResult::kNotRun;
  DWORD error = 0;      // for kCouldNotStart: the system's error code
  std::string program;  // for kCouldNotStart: the setup program's path, which the system's text may name
};

// A URL that does not begin with http:// or https:// (in any case) gives kNotRun before anything
// is asked or shown. One update at a time on the machine: while another launcher downloads or runs a setup program,
// shows the download dialog (its bar pulsing) and waits, then asks `client_is_current` before
// doing anything itself; gives up (kNotRun) when that update shows no progress for 60 seconds,
// or when the lock's name is taken by something else. The download goes into a new private
// folder inside the temporary folder; the setup file and its folder are removed whatever the
// outcome, except that a cut download's bytes move to the kept store for the next run, whose
// download of the same URL continues them (download/kept_download.h). Only a setup program whose signature holds is
// started. A run asked to end (StopRequested) gives kNotRun: the transfer stops, nothing starts, and a setup program
// that runs is waited for first.
[[nodiscard]] SetupUpdateOutcome DownloadAndRunSetup(const SetupSource& source,
                                                     const std::function<bool()>& client_is_current);

}  // namespace quorb
