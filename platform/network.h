// The network settings of the user's system that a transfer follows.
#pragma once

#include <optional>
#include <string>

namespace quorb {

// The proxy that the user's system settings choose for `url`: a proxy in the form libcurl takes
// ("host:port", "socks4://host:port"), or "" to go direct. Nothing when the system leaves the
// choice to libcurl, which then follows the proxy variables of the environment.
// POSIX: always nothing: the environment's variables are the system's settings.
// Windows: nothing when any of http_proxy, https_proxy, all_proxy or no_proxy is set (in any
// case: the environment's names are not case-sensitive there) or when the user has no proxy
// settings; otherwise the user's Internet Settings as WinHTTP reads them: automatic detection
// and a PAC script when they are on (their answer, if they give one), else the proxy list and
// its bypass list.
[[nodiscard]] std::optional<std::string> SystemProxyFor(const char* url);

}  // namespace quorb
