// What the console backend writes for the launcher's messages, exactly: "<caption>: <text>".
#pragma once

#include <string>

namespace quorb::testing {

inline constexpr char kFetchFailedLine[] = "QuorbLauncher: Can not get download information\n";
inline constexpr char kUpdateFailedLine[] = "QuorbLauncher: Can not download recent version.\n";

// The download dialog's line, captioned with the parameters' TITLE.
inline std::string DialogLine(const std::string& title = "Korvimbale") {
  return title + ": Downloading recent version.\n";
}

}  // namespace quorb::testing
