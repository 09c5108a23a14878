/*
 * Drives both reading and hand-off from one table, kParamKeys. Each row pairs a [PARAM] key with
 * its default, the LauncherParam field it fills, its type and whether it is handed on.
 * ReadLauncherParams fills every field through the profile reader, then rewrites the switch rows.
 * WriteHandoffKeys later writes the handed-off rows, so the table's order is both the reading
 * order and the order the client finds in the hand-off file.
 */
#include "params/launcher_param.h"

#include <cstring>

#include "platform/formats/text_rules.h"
#include "platform/profile.h"

namespace quorb {
namespace {

// Section of the hand-off file that the handed-off keys are written under, apart from the
// parameter file's [PARAM].
constexpr char kHandoffSection[] = "korvimbale";

// The parameter file's keys in reading order, with their defaults.
constexpr ParamKey kParamKeys[] = {
    {"PROTOCOL", "stream", &LauncherParam::m_szProtocol, ParamType::kText, true},
    {"BROKER", "", &LauncherParam::m_szBroker, ParamType::kText, true},
    {"PROVIDER", "", &LauncherParam::m_szProvider, ParamType::kText, true},
    {"SKINURL", "", &LauncherParam::m_szSkinUrl, ParamType::kUrl, true},
    {"SKINPATH", "", &LauncherParam::m_szSkinPath, ParamType::kText, true},
    {"SKINVERSION", "0", &LauncherParam::m_szSkinVersion, ParamType::kText, true},
    {"MAXSPEED", "0", &LauncherParam::m_szMaxSpeed, ParamType::kText, true},
    {"LIMITSENDBPS", "0", &LauncherParam::m_szLimitSendBps, ParamType::kText, true},
    {"MINRECVBPS", "0", &LauncherParam::m_szMinRecvBps, ParamType::kText, true},
    {"HASH", "", &LauncherParam::m_szHash, ParamType::kText, true},
    {"TITLE", "Korvimbale", &LauncherParam::m_szTitle, ParamType::kText, true},
    {"DEFAULTDIR", "{$DESKTOP}", &LauncherParam::m_szDefaultDir, ParamType::kText, true},
    {"AUTOSTART", "FALSE", &LauncherParam::m_szAutoStart, ParamType::kSwitch, true},
    {"AUTOCLOSE", "FALSE", &LauncherParam::m_szAutoClose, ParamType::kSwitch, true},
    {"AUTORUN", "FALSE", &LauncherParam::m_szAutoRun, ParamType::kSwitch, true},
    // The launcher's own two are not handed on.
    {"QUORBVERSION", "1,0,0,1", &LauncherParam::m_szQuorbVersion, ParamType::kVersion, false},
    {"SUPERPEER", "FALSE", &LauncherParam::m_szSuperPeer, ParamType::kText, true},
    {"QUORBSETUP", "FALSE", &LauncherParam::m_szQuorbSetup, ParamType::kSetupUrl, false},
};

}  // namespace

// The span covers the whole array, so its length follows the table: eighteen rows as it stands.
std::span<const ParamKey> LauncherParamKeys() { return kParamKeys; }

// Scans in table order and returns the first row whose key matches; with no key repeated in the
// table, that is the only one.
const ParamKey* FindParamKey(std::string_view key) {
  for (const ParamKey& row : kParamKeys) {
    if (EqualsNoCase(row.key, key)) return &row;
  }
  return nullptr;
}

// Compares the whole value, with no trimming: "TRUEx" and "TRU" are off, and so is an empty value.
bool IsSwitchOn(std::string_view value) { return EqualsNoCase(value, "TRUE"); }

void ReadLauncherParams(const char* path, LauncherParam& param) {
  for (const ParamKey& row : kParamKeys) {
    // Each read stores the value or the row's default into the 256-byte field, at most 255
    // characters and a terminator, so every field is a terminated string whatever the file holds.
    GetPrivateProfileStringA(kParamSection, row.key, row.default_value, param.*row.field, kLauncherParamSize, path);
  }
  // After all eighteen reads, in table order: "1" when on, "0" for everything else.
  for (const ParamKey& row : kParamKeys) {
    // Runs only after every read, and rewrites in place: "1" or "0" always fits the field, and the
    // hand-off then carries one of those two, never the file's own spelling.
    if (row.type == ParamType::kSwitch) std::strcpy(param.*row.field, IsSwitchOn(param.*row.field) ? "1" : "0");
  }
}

bool WriteHandoffKeys(const LauncherParam& param, const char* expanded_default_dir, const char* path) {
  auto value_of = [&](const ParamKey& row) {
    // Only DEFAULTDIR takes the caller's expanded path; the struct keeps its template untouched.
    return row.field == &LauncherParam::m_szDefaultDir ? expanded_default_dir : param.*row.field;
  };
  for (const ParamKey& row : kParamKeys) {
    // All handed-off values are checked before any is written, so a refusal leaves the file as it
    // was rather than half filled; rows not handed off are never written and so not checked.
    if (row.handed_off && std::strpbrk(value_of(row), "\r\n") != nullptr) return false;
  }
  for (const ParamKey& row : kParamKeys) {
    // One write per key, in table order, skipping the two rows whose handed_off is false.
    if (row.handed_off) WritePrivateProfileStringA(kHandoffSection, row.key, value_of(row), path);
  }
  return true;
}

}  // namespace quorb
