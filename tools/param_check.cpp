/*
 * Checks a launcher parameter file as the launcher would read it and returns its problems, each
 * with a line number. CheckParamText makes one WalkProfileText pass, reporting header, placement,
 * duplicate and per-value problems as lines come. It keeps each known key that is read in a map
 * keyed "SECTION/NAME". It then copies five of those keys into `reading`, checks whole-file rules
 * and the signed values, and sorts the problems by line. The helpers above it test version, URL
 * and character rules and suggest the one known key that a misspelt one is closest to.
 */
#include "tools/param_check.h"

#include <algorithm>
#include <map>

#include "params/launcher_param.h"
#include "params/signed_params.h"
#include "platform/formats/profile_text.h"
#include "platform/formats/text_rules.h"

namespace quorb {
namespace {

// The only names accepted in the signed section, and the candidates for near-miss suggestions
// there.
constexpr const char* kSignedKeys[] = {"SERIAL", "EXPIRES", "SETUPSHA256"};
// A [PARAM] value longer than this is reported.
constexpr std::size_t kLongestValue = 255;

// Upper-cases ASCII letters only; other bytes are kept, so non-ASCII names compare byte for byte.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// 1 to 4 comma-separated decimal numbers of at most 65535, as a file version has.
bool IsWellFormedVersion(std::string_view text) {
  int pieces = 0;
  for (std::size_t at = 0;;) {
    const std::size_t comma = text.find(',', at);
    const std::string_view piece = text.substr(at, comma == std::string_view::npos ? text.npos : comma - at);
    // An empty piece ("1,,2", a trailing comma, or empty text) fails, as does a sixth digit, which
    // also keeps `value` from overflowing, and a fifth piece; "1,2,0,1" returns true at its fourth
    // piece.
    if (piece.empty() || piece.size() > 5 || ++pieces > 4) return false;
    unsigned value = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    if (comma == std::string_view::npos) return true;
    at = comma + 1;
  }
}

// The launcher takes only these for a setup program; libcurl would guess a scheme for the rest.
bool IsWebUrl(std::string_view url) {
  return (StartsWithNoCase(url, "http://") && url.size() > 7) || (StartsWithNoCase(url, "https://") && url.size() > 8);
}

bool HasBlankOrControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Up to 0x20 covers the space and every C0 control; 0x7f is DEL.
    return byte <= 0x20 || byte == 0x7f;
  });
}

bool HasNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// One letter apart: one changed, added, dropped, or two neighbours swapped (ASCII case ignored).
bool IsOneLetterFrom(std::string_view typed, std::string_view known) {
  const std::string a = Upper(typed);
  const std::string b = Upper(known);
  // A name that differs only in letter case is no near miss.
  if (a == b) return false;
  if (a.size() == b.size()) {
    std::vector<std::size_t> differ;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) differ.push_back(i);
    }
    if (differ.size() == 1) return true;
    // Two neighbours swapped: "SERAIL" against "SERIAL" differs at 3 and 4, and a[3] == b[4] and
    // a[4] == b[3], so it is true.
    return differ.size() == 2 && differ[1] == differ[0] + 1 && a[differ[0]] == b[differ[1]] &&
           a[differ[1]] == b[differ[0]];
  }
  const std::string& longer = a.size() > b.size() ? a : b;
  const std::string& shorter = a.size() > b.size() ? b : a;
  if (longer.size() != shorter.size() + 1) return false;
  std::size_t i = 0;
  while (i < shorter.size() && shorter[i] == longer[i]) ++i;
  // After the common prefix, the rest of the shorter must equal the longer past its extra letter:
  // "QUORBSETP" against "QUORBSETUP" stops at i = 8, and "P" equals "P".
  return shorter.compare(i, std::string::npos, longer, i + 1, std::string::npos) == 0;
}

// The known key that `typed` is one letter from, when there is exactly one.
std::optional<std::string> NearestKnownKey(std::string_view typed, bool in_signed) {
  std::vector<std::string> near;
  if (in_signed) {
    for (const char* key : kSignedKeys) {
      if (IsOneLetterFrom(typed, key)) near.emplace_back(key);
    }
  } else {
    for (const ParamKey& row : LauncherParamKeys()) {
      if (IsOneLetterFrom(typed, row.key)) near.emplace_back(row.key);
    }
  }
  // No candidate, or two or more, gives no suggestion rather than a guess.
  if (near.size() != 1) return std::nullopt;
  return near[0];
}

std::string Quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

}  // namespace

std::vector<ParamProblem> CheckParamText(std::string_view text, const ParamCheckOptions& options,
                                         ParamReading& reading) {
  // Reset first, so `reading` reflects only this text.
  reading = ParamReading{};
  std::vector<ParamProblem> problems;
  auto report = [&](std::size_t line, std::string problem) { problems.push_back({line, std::move(problem)}); };

  // The launcher reads no key of a UTF-16 file, so no other check would mean anything.
  if (IsUtf16Text(text)) {
    report(1,
           "the file is UTF-16 (it begins with a UTF-16 byte-order mark): the launcher reads no key of it; save "
           "it as ASCII text");
    return problems;
  }
  const bool utf8_mark = text.starts_with("\xEF\xBB\xBF");
  // A header that the mark hides: the keys below it are in no section, but that is the mark's fault.
  bool hidden_header = false;
  if (utf8_mark) {
    WalkProfileText(text.substr(3), [&](const ProfileLine& line) {
      if (line.number == 1) hidden_header = line.kind == ProfileLine::Kind::kSection;
    });
  }
  if (utf8_mark) {
    report(1,
           "the file begins with a UTF-8 byte-order mark: the launcher reads it as part of line 1, so a section "
           "header there is not found; save it without the mark");
  }

  // The keys the launcher reads, by section and name in upper case.
  std::map<std::string, ReadKey> read;
  std::vector<std::string> unknown_lines;  // unknown keys that were read, to name near misses after
  WalkProfileText(text, [&](const ProfileLine& line) {
    const std::string section = Upper(line.section);
    const bool in_param = section == kParamSection;
    const bool in_signed = section == kSignedSection;
    if (line.kind == ProfileLine::Kind::kSection) {
      if (!in_param && !in_signed) return;
      if (line.read) {
        if (in_param) reading.has_param_section = true;
        // The section's header line is kept for the caller; a repeated header comes to the else
        // branch.
        if (in_signed) reading.signed_line = line.number;
      } else {
        report(line.number, "[" + section + "] is given again: the launcher reads only the one at line " +
                                std::to_string(line.used_instead) + ", and none of the keys below this one");
      }
      return;
    }
    if (line.kind != ProfileLine::Kind::kKey) return;
    if (!line.in_section) {
      // Only names that would be [PARAM] keys are reported, and not when the mark hid the header
      // above them.
      if (FindParamKey(line.name) != nullptr && !hidden_header) {
        report(line.number, std::string(line.name) + " lies before any section header: the launcher ignores it");
      }
      return;
    }
    if (!in_param && !in_signed) return;  // the launcher reads no other section
    if (!line.read) {
      // A key of a repeated section was reported with its header, unless the first has it too.
      if (line.used_instead != 0) {
        report(line.number, Upper(line.name) + " is given again: the launcher uses the one at line " +
                                std::to_string(line.used_instead));
      }
      return;
    }
    const std::string name = Upper(line.name);
    const ParamKey* row = in_param ? FindParamKey(name) : nullptr;
    const bool known = in_param ? row != nullptr
                                : std::any_of(std::begin(kSignedKeys), std::end(kSignedKeys),
                                              [&](const char* key) { return name == key; });
    if (!known) {
      std::string problem = "unknown key " + std::string(line.name) + " in [" + section + "]";
      if (const auto near = NearestKnownKey(line.name, in_signed)) problem += ": did you mean " + *near + "?";
      report(line.number, problem + " the launcher ignores it");
      return;
    }
    // Only known keys that were read reach the map; its keys are upper case, as take() looks them
    // up.
    read[section + "/" + name] = ReadKey{line.number, std::string(line.value)};
    // Signed values are checked after the walk, against their own formats.
    if (!in_param) return;
    const std::string_view value = line.value;
    if (value.size() > kLongestValue) {
      report(line.number,
             name + " is " + std::to_string(value.size()) + " characters long: the launcher reads only the first 255");
    }
    if (HasNonAscii(value)) {
      report(line.number, name +
                              " holds characters outside ASCII: the client reads them in the ANSI code page of "
                              "each player's machine, which may show them otherwise");
    }
    // row is not null here: in [PARAM] a key is known only when FindParamKey found it.
    switch (row->type) {
      case ParamType::kText:
        break;
      case ParamType::kSetupUrl:
        if (!IsWebUrl(value)) {
          report(line.number, name + " " + Quoted(value) + " is not an http or https URL");
          break;
        }
        // A setup URL with a web scheme also gets the blank check; one without it is reported once
        // and stops.
        [[fallthrough]];
      case ParamType::kUrl:
        if (HasBlankOrControl(value)) {
          report(line.number, name + " " + Quoted(value) +
                                  " holds a blank or a control character: write it as %20 "
                                  "or %XX");
        }
        break;
      case ParamType::kSwitch:
        // Anything but TRUE reads as off; only the words for off say what the launcher does.
        if (!IsSwitchOn(value) && !EqualsNoCase(value, "FALSE") && value != "0" && !value.empty()) {
          report(line.number, name + " " + Quoted(value) +
                                  " reads as off (0): only TRUE, in any letter case, turns "
                                  "it on");
        }
        break;
      case ParamType::kVersion:
        if (!IsWellFormedVersion(value)) {
          report(line.number, name + " " + Quoted(value) + " is not one to four numbers (0-65535) separated by commas");
        }
        break;
    }
  });

  auto take = [&](const char* at) -> std::optional<ReadKey> {
    const auto it = read.find(at);
    if (it == read.end()) return std::nullopt;
    return it->second;
  };
  reading.quorb_version = take("PARAM/QUORBVERSION");
  reading.quorb_setup = take("PARAM/QUORBSETUP");
  reading.serial = take("SIGNED/SERIAL");
  reading.expires = take("SIGNED/EXPIRES");
  reading.setup_sha256 = take("SIGNED/SETUPSHA256");

  // QUORBSETUP is missed only when the section was found; otherwise the missing section is the one
  // problem.
  if (!reading.has_param_section) {
    report(1, utf8_mark ? "no [PARAM] section that the launcher can find: the byte-order mark hides it"
                        : "no [PARAM] section: the launcher reads every parameter at its default");
  } else if (!reading.quorb_setup) {
    // A player without the client, or with an older one, always needs the setup program.
    report(1, "no QUORBSETUP in [PARAM]: a player who needs an update gets the URL FALSE and cannot update");
  }
  if (reading.serial) {
    const auto serial = ParseSerial(reading.serial->value);
    if (!serial) {
      report(reading.serial->line,
             "SERIAL " + Quoted(reading.serial->value) + " is not a number from 1 to 9223372036854775807");
    } else if (options.last_serial && *serial <= *options.last_serial) {
      report(reading.serial->line, "SERIAL " + reading.serial->value + " is not above " +
                                       std::to_string(*options.last_serial) +
                                       ", the last one published: a launcher that accepted that one refuses a lower "
                                       "one, and the same one is another file under one serial");
    }
  }
  if (reading.expires && !ParseUtcTime(reading.expires->value)) {
    report(reading.expires->line,
           "EXPIRES " + Quoted(reading.expires->value) + " is not a UTC time YYYY-MM-DDTHH:MM:SSZ");
  }
  if (reading.setup_sha256 && !ParseSha256Hex(reading.setup_sha256->value)) {
    report(reading.setup_sha256->line, "SETUPSHA256 is not 64 hexadecimal digits");
  }
  // Stable, so problems on one line keep the order they were found in; the line-1 problems
  // reported after the walk move ahead of later lines.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const ParamProblem& a, const ParamProblem& b) { return a.line < b.line; });
  return problems;
}

}  // namespace quorb
