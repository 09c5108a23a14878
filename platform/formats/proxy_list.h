// The proxy settings of Windows' Internet Settings, as WinHTTP reports them: a proxy list
// ("proxy:8080", "http=a:80;https=b:443;socks=c:1080") and a bypass list ("*.corp;10.*;<local>").
// Bytes in, result out, so that tests and a fuzzer drive them directly on every system.
#pragma once

#include <string>
#include <string_view>

namespace quorb {

// The proxy that `proxy_list` names for URLs of `scheme` ("http" or "https"), in the form libcurl
// takes: "host:port" for an HTTP proxy (an https URL goes through it by CONNECT), or
// "socks4://host:port" for a "socks=" entry. An entry for the scheme wins; else an entry without
// a scheme, which serves every scheme; else a socks entry. Entries are separated by ';' or
// blanks; an entry may carry "http://" before its host. Empty when no entry serves the scheme:
// its URLs go direct.
[[nodiscard]] std::string ProxyForScheme(std::string_view proxy_list, std::string_view scheme);

// True when `host` (a name or an address, without port or brackets) is one that `bypass_list`
// sends direct: entries separated by ';', ',' or blanks, each a pattern compared without regard
// to case, in which '*' stands for any run of characters, optionally with a scheme before it
// ("http://") and a port after it (":8080", compared with `port` when it is given, 0: any); and
// "<local>", every name without a dot.
[[nodiscard]] bool BypassesProxy(std::string_view bypass_list, std::string_view host, unsigned port = 0);

}  // namespace quorb
