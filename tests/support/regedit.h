// Registry files as a setup program writes them. Header-only, so that the recording client (a
// program of its own) and the fixtures write them alike.
#pragma once

#include <string>

namespace quorb::testing {

// Text as a REGEDIT4 string value holds it: "\" and "\"" escaped.
inline std::string RegString(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A whole system.reg that registers the client at `exe_path` in "EXEPATH".
inline std::string ClientRegistration(const std::string& exe_path) {
  return "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\r\n\"EXEPATH\"=\"" +
         RegString(exe_path) + "\"\r\n";
}

}  // namespace quorb::testing
