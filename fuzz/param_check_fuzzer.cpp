// The parameter-file checker against the launcher's own reading: whatever the checker passes, the
// launcher reads the very QUORBSETUP and QUORBVERSION that the checker found, from the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "params/launcher_param.h"
#include "tools/param_check.h"

namespace {

// The launcher reads by path: each input is read from a file of its own, removed once read.
void ReadAsTheLauncherDoes(const std::uint8_t* data, std::size_t size, LauncherParam& param) {
  char path[] = "/tmp/quorb-param-check-fuzzer-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = ::write(fd, data + done, size - done);
    if (put <= 0) std::abort();
    done += static_cast<std::size_t>(put);
  }
  ::close(fd);
  quorb::ReadLauncherParams(path, param);
  ::unlink(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quorb::ParamReading reading;
  const auto problems = quorb::CheckParamText(text, quorb::ParamCheckOptions{}, reading);
  if (!problems.empty()) return 0;
  // A file with no problem has both keys, in [PARAM], each of at most 255 characters.
  if (!reading.has_param_section || !reading.quorb_setup) __builtin_trap();

  LauncherParam param{};
  ReadAsTheLauncherDoes(data, size, param);
  if (reading.quorb_setup->value != param.m_szQuorbSetup) __builtin_trap();
  const std::string version = reading.quorb_version ? reading.quorb_version->value : "1,0,0,1";
  if (version != param.m_szQuorbVersion) __builtin_trap();
  return 0;
}
