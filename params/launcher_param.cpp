#include "params/launcher_param.h"

#include <cstring>

#include "platform/formats/text_rules.h"
#include "platform/profile.h"

namespace quorb {
namespace {

constexpr char kParamSection[] = "PARAM";
constexpr char kHandoffSection[] = "korvimbale";

struct ParamKey {
  const char* key;
  const char* default_value;
  char (LauncherParam::*field)[kLauncherParamSize];
};

// The parameter file's keys in reading order, with their defaults.
constexpr ParamKey kParamKeys[] = {
    {"PROTOCOL", "stream", &LauncherParam::m_szProtocol},
    {"BROKER", "", &LauncherParam::m_szBroker},
    {"PROVIDER", "", &LauncherParam::m_szProvider},
    {"SKINURL", "", &LauncherParam::m_szSkinUrl},
    {"SKINPATH", "", &LauncherParam::m_szSkinPath},
    {"SKINVERSION", "0", &LauncherParam::m_szSkinVersion},
    {"MAXSPEED", "0", &LauncherParam::m_szMaxSpeed},
    {"LIMITSENDBPS", "0", &LauncherParam::m_szLimitSendBps},
    {"MINRECVBPS", "0", &LauncherParam::m_szMinRecvBps},
    {"HASH", "", &LauncherParam::m_szHash},
    {"TITLE", "Korvimbale", &LauncherParam::m_szTitle},
    {"DEFAULTDIR", "{$DESKTOP}", &LauncherParam::m_szDefaultDir},
    {"AUTOSTART", "FALSE", &LauncherParam::m_szAutoStart},
    {"AUTOCLOSE", "FALSE", &LauncherParam::m_szAutoClose},
    {"AUTORUN", "FALSE", &LauncherParam::m_szAutoRun},
    {"QUORBVERSION", "1,0,0,1", &LauncherParam::m_szQuorbVersion},
    {"SUPERPEER", "FALSE", &LauncherParam::m_szSuperPeer},
    {"QUORBSETUP", "FALSE", &LauncherParam::m_szQuorbSetup},
};

// The hand-off file's keys in the order the client expects. "QUORBVERSION" and "QUORBSETUP" are
// the launcher's own and are not handed on.
constexpr const char* kHandoffKeys[] = {
    "PROTOCOL",   "BROKER", "PROVIDER", "SKINURL",    "SKINPATH",  "SKINVERSION", "MAXSPEED", "LIMITSENDBPS",
    "MINRECVBPS", "HASH",   "TITLE",    "DEFAULTDIR", "AUTOSTART", "AUTOCLOSE",   "AUTORUN",  "SUPERPEER",
};

const char* FieldFor(const LauncherParam& param, const char* key) {
  for (const ParamKey& row : kParamKeys) {
    if (std::strcmp(row.key, key) == 0) return param.*row.field;
  }
  return "";
}

// "1" for TRUE in any ASCII letter case, "0" for everything else.
void NormaliseSwitch(char* field) { std::strcpy(field, quorb::EqualsNoCase(field, "TRUE") ? "1" : "0"); }

}  // namespace

void ReadLauncherParams(const char* path, LauncherParam& param) {
  for (const ParamKey& row : kParamKeys) {
    GetPrivateProfileStringA(kParamSection, row.key, row.default_value, param.*row.field, kLauncherParamSize, path);
  }
  NormaliseSwitch(param.m_szAutoStart);
  NormaliseSwitch(param.m_szAutoClose);
  NormaliseSwitch(param.m_szAutoRun);
}

bool WriteHandoffKeys(const LauncherParam& param, const char* expanded_default_dir, const char* path) {
  auto value_of = [&](const char* key) {
    return std::strcmp(key, "DEFAULTDIR") == 0 ? expanded_default_dir : FieldFor(param, key);
  };
  for (const char* key : kHandoffKeys) {
    if (std::strpbrk(value_of(key), "\r\n") != nullptr) return false;
  }
  for (const char* key : kHandoffKeys) WritePrivateProfileStringA(kHandoffSection, key, value_of(key), path);
  return true;
}

}  // namespace quorb
