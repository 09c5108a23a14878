// The proxy and bypass lists of the user's Internet Settings, as the registry holds them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/formats/proxy_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A list, a NUL, a host name.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view list = input.substr(0, split);
  const std::string_view host =
      split == std::string_view::npos ? std::string_view("host.example") : input.substr(split + 1);
  for (const char* scheme : {"http", "https"}) {
    const std::string proxy = quorb::ProxyForScheme(list, scheme);
    if (proxy.size() > list.size() + 10) __builtin_trap();  // only ever a part of the list, or socks4:// and one
  }
  (void)quorb::BypassesProxy(list, host, 0);
  (void)quorb::BypassesProxy(list, host, 8080);
  return 0;
}
