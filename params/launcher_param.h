// The launch parameters: eighteen texts from section "PARAM" of the parameter file, sixteen of
// which go on to the client in section "korvimbale" of a hand-off file.
#pragma once

#include <cstddef>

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
