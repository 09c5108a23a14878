// Text as a REGEDIT4 string value holds it: "\" and "\"" escaped. Header-only, so that the
// recording client (a program of its own) and the fixtures write registry files alike.
#pragma once

#include <string>

namespace quorb::testing {

inline std::string RegString(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace quorb::testing
