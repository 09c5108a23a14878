// The parameter-file checker against the launcher's own reading: whatever the checker passes, the
// launcher reads the very QUORBSETUP and QUORBVERSION that the checker found, from the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "params/launcher_param.h"
#include "tools/param_check.h"

namespace {

// One file of this process's, written anew for each input: the launcher reads by path.
const std::string& ParamFilePath() {
  static const std::string path = [] {
    char name[] = "/tmp/quorb-param-check-fuzzer-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quorb::ParamReading reading;
  const auto problems = quorb::CheckParamText(text, quorb::ParamCheckOptions{}, reading);
  if (!problems.empty()) return 0;
  // A file with no problem has both keys, in [PARAM], each of at most 255 characters.
  if (!reading.has_param_section || !reading.quorb_setup) __builtin_trap();

  std::FILE* file = std::fopen(ParamFilePath().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  if (std::fclose(file) != 0) std::abort();
  LauncherParam param{};
  quorb::ReadLauncherParams(ParamFilePath().c_str(), param);
  if (reading.quorb_setup->value != param.m_szQuorbSetup) __builtin_trap();
  const std::string version = reading.quorb_version ? reading.quorb_version->value : "1,0,0,1";
  if (version != param.m_szQuorbVersion) __builtin_trap();
  return 0;
}
