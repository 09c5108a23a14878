#include "platform/network.h"

#include <windows.h>

#include <winhttp.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/formats/proxy_list.h"

namespace quorb {
namespace {

// The proxy variables that libcurl reads itself: with any of them set, the environment decides.
bool EnvironmentNamesProxy() {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
    if (GetEnvironmentVariableA(name, nullptr, 0) != 0) return true;
  }
  return false;
}

struct GlobalDeleter {
  void operator()(wchar_t* text) const { GlobalFree(text); }
};
using ScopedGlobalText = std::unique_ptr<wchar_t, GlobalDeleter>;

struct InternetDeleter {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using ScopedInternet = std::unique_ptr<void, InternetDeleter>;

// Proxy and host names are ASCII (an international name in its ACE form).
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != L'\0'; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

std::wstring Widen(std::string_view text) {
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// What automatic detection or a PAC script answers for `url`: the proxy, "" for direct, nothing
// when they give no answer (no script found, a script that fails).
std::optional<std::string> AutomaticProxy(const std::wstring& url, const std::string& scheme, bool detect,
                                          const wchar_t* script_url) {
  const ScopedInternet session(
      WinHttpOpen(L"QuorbLauncher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::nullopt;
  // Looking for a script must not hold the launcher up for long where there is none.
  constexpr int kLookupMs = 5000;
  WinHttpSetTimeouts(session.get(), kLookupMs, kLookupMs, kLookupMs, kLookupMs);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (script_url != nullptr && *script_url != L'\0') {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script_url;
  }
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  // The user's credentials go to the script's server only when it asks for them after a first
  // try without: a script that a hostile network announces must not collect them for nothing.
  options.fAutoLogonIfChallenged = FALSE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info)) {
    if (GetLastError() != ERROR_WINHTTP_LOGIN_FAILURE) return std::nullopt;
    options.fAutoLogonIfChallenged = TRUE;
    if (!WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info)) return std::nullopt;
  }
  const ScopedGlobalText proxy(info.lpszProxy);
  const ScopedGlobalText bypass(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy) return std::string();
  return ProxyForScheme(Narrow(proxy.get()), scheme);
}

}  // namespace

std::optional<std::string> SystemProxyFor(const char* url) {
  if (url == nullptr || EnvironmentNamesProxy()) return std::nullopt;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return std::nullopt;
  const ScopedGlobalText script_url(settings.lpszAutoConfigUrl);
  const ScopedGlobalText proxy(settings.lpszProxy);
  const ScopedGlobalText bypass(settings.lpszProxyBypass);
  const bool automatic = settings.fAutoDetect || script_url;
  if (!automatic && !proxy) return std::nullopt;

  const std::wstring wide_url = Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) return std::nullopt;
  const std::string scheme = Narrow(std::wstring(parts.lpszScheme, parts.dwSchemeLength).c_str());
  const std::string host = Narrow(std::wstring(parts.lpszHostName, parts.dwHostNameLength).c_str());

  if (automatic) {
    if (auto chosen = AutomaticProxy(wide_url, scheme, settings.fAutoDetect != FALSE, script_url.get())) return chosen;
    // Without an answer from detection or the script, the list applies, as it does for the system.
  }
  if (!proxy) return std::string();
  if (bypass && BypassesProxy(Narrow(bypass.get()), host, parts.nPort)) return std::string();
  return ProxyForScheme(Narrow(proxy.get()), scheme);
}

}  // namespace quorb
