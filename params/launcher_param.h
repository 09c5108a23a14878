// The launch parameters: eighteen texts from section "PARAM" of the parameter file, sixteen of
// which go on to the client in section "korvimbale" of a hand-off file.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

inline constexpr std::size_t kLauncherParamSize = 256;

// One field per parameter-file key, in the file's key order; each at most 255 characters.
struct LauncherParam {
  char m_szProtocol[kLauncherParamSize];
  char m_szBroker[kLauncherParamSize];
  char m_szProvider[kLauncherParamSize];
  char m_szSkinUrl[kLauncherParamSize];
  char m_szSkinPath[kLauncherParamSize];
  char m_szSkinVersion[kLauncherParamSize];
  char m_szMaxSpeed[kLauncherParamSize];
  char m_szLimitSendBps[kLauncherParamSize];
  char m_szMinRecvBps[kLauncherParamSize];
  char m_szHash[kLauncherParamSize];
  char m_szTitle[kLauncherParamSize];
  char m_szDefaultDir[kLauncherParamSize];
  char m_szAutoStart[kLauncherParamSize];
  char m_szAutoClose[kLauncherParamSize];
  char m_szAutoRun[kLauncherParamSize];
  char m_szQuorbVersion[kLauncherParamSize];
  char m_szSuperPeer[kLauncherParamSize];
  char m_szQuorbSetup[kLauncherParamSize];
};

namespace quorb {

inline constexpr char kParamSection[] = "PARAM";

// What a parameter-file key holds, as far as the launcher or the client gives it a meaning.
enum class ParamType {
  kText,      // passed on as read
  kUrl,       // a URL the client uses
  kSetupUrl,  // the URL the launcher downloads the setup program from: http or https only
  kSwitch,    // on when it reads TRUE in any letter case (IsSwitchOn), off for anything else
  kVersion,   // the client version required, compared with the installed one's file version
};

struct ParamKey {
  const char* key;
  const char* default_value;
  char (LauncherParam::*field)[kLauncherParamSize];
  ParamType type;
  bool handed_off;  // written into the hand-off file, in this table's order
};

// The eighteen keys of [PARAM] in reading order, with their defaults: the one table that the
// launcher reads by and that a check of a parameter file goes by.
[[nodiscard]] std::span<const ParamKey> LauncherParamKeys();

// The row of `key` (ASCII letter case ignored, as the profile reader compares names); null when
// the launcher reads no such key.
[[nodiscard]] const ParamKey* FindParamKey(std::string_view key);

// How a switch's value reads: on only for TRUE in any ASCII letter case.
[[nodiscard]] bool IsSwitchOn(std::string_view value);

// Fills every field from section "PARAM" of the parameter file at `path`: an absent key (or file,
// or section) takes its default, an empty one stays empty, a long one is cut to 255 characters.
// Then "AUTOSTART", "AUTOCLOSE" and "AUTORUN" become "1" when they read TRUE in any letter case,
// and "0" otherwise. Cannot fail.
void ReadLauncherParams(const char* path, LauncherParam& param);

// Writes the sixteen hand-off keys into section "korvimbale" of the file at `path`, in the
// client's order; "DEFAULTDIR" gets `expanded_default_dir` instead of the record's template.
// False, with nothing written, when a value holds a CR or LF: it would become a line of its own
// and could set a key the client never got. Otherwise true; the outcome of each write is not
// looked at, and the client is started all the same.
[[nodiscard]] bool WriteHandoffKeys(const LauncherParam& param, const char* expanded_default_dir, const char* path);

}  // namespace quorb
