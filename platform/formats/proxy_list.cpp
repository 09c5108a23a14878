/*
 * Parses the two Windows proxy strings with one tokenizer: Entries cuts a list at any run of
 * separator characters, and each public function then scans the entries once. ProxyForScheme keeps
 * the first entry of each kind and picks among them in a fixed order at the end. BypassesProxy
 * strips scheme and port from each entry and stops at the first pattern that matches the whole
 * host.
 */
#include "platform/formats/proxy_list.h"

#include <vector>

#include "platform/formats/text_rules.h"

namespace quorb {
namespace {

bool IsSeparator(char c, std::string_view separators) { return separators.find(c) != std::string_view::npos; }

std::vector<std::string_view> Entries(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (start < list.size()) {
    while (start < list.size() && IsSeparator(list[start], separators)) ++start;
    std::size_t end = start;
    while (end < list.size() && !IsSeparator(list[end], separators)) ++end;
    if (end > start) entries.push_back(list.substr(start, end - start));
    start = end;
  }
  return entries;
}

// The entry without a "scheme://" before it.
std::string_view WithoutScheme(std::string_view entry) {
  const std::size_t mark = entry.find("://");
  // Only the first "://" is looked for, and whatever precedes it is dropped.
  return mark == std::string_view::npos ? entry : entry.substr(mark + 3);
}

// `pattern` ('*' for any run) against all of `text`, without regard to ASCII case. Iterative,
// with one point to return to, so that no pattern can make it take long.
bool MatchesPattern(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  // Example: "*b" against "aab": the star sets resume to 0; 'b' fails on 'a' twice, each time
  // moving resume on by one, then matches the last 'b', and the pattern ends with the text. Each
  // retry advances resume, so steps stay within pattern length times text length.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && FoldAscii(pattern[p]) == FoldAscii(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string ProxyForScheme(std::string_view proxy_list, std::string_view scheme) {
  std::string_view for_scheme;
  std::string_view for_all;
  std::string_view socks;
  for (const std::string_view entry : Entries(proxy_list, "; \t\r\n")) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      // Only the first entry without '=' is kept.
      if (for_all.empty()) for_all = WithoutScheme(entry);
      continue;
    }
    const std::string_view name = entry.substr(0, equals);
    const std::string_view proxy = WithoutScheme(entry.substr(equals + 1));
    // An empty proxy, as in "https=", is skipped, so that scheme falls back to an entry for all
    // schemes or a socks one.
    if (proxy.empty()) continue;
    if (EqualsNoCase(name, scheme) && for_scheme.empty()) for_scheme = proxy;
    if (EqualsNoCase(name, "socks") && socks.empty()) socks = proxy;
  }
  if (!for_scheme.empty()) return std::string(for_scheme);
  if (!for_all.empty()) return std::string(for_all);
  if (!socks.empty()) return "socks4://" + std::string(socks);
  return {};
}

bool BypassesProxy(std::string_view bypass_list, std::string_view host, unsigned port) {
  if (host.empty()) return false;
  for (std::string_view entry : Entries(bypass_list, ";, \t\r\n")) {
    if (EqualsNoCase(entry, "<local>")) {
      // A name with a colon is taken as an IPv6 address, so "::1" is not local.
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return true;
      continue;
    }
    entry = WithoutScheme(entry);
    // A port after the pattern (not inside an IPv6 address, which has more than one colon).
    const std::size_t colon = entry.rfind(':');
    if (colon != std::string_view::npos && entry.find(':') == colon) {
      const std::string_view digits = entry.substr(colon + 1);
      unsigned entry_port = 0;
      // At most five digits keep the value below 100000, with no overflow.
      bool number = !digits.empty() && digits.size() <= 5;
      for (const char c : digits) {
        if (c < '0' || c > '9') number = false;
        if (number) entry_port = entry_port * 10 + static_cast<unsigned>(c - '0');
      }
      // A colon followed by anything but one to five digits stays in the pattern and is matched
      // literally.
      if (number) {
        // A caller's port of 0 accepts an entry of any port.
        if (port != 0 && entry_port != port) continue;
        entry = entry.substr(0, colon);
      }
    }
    // An entry that was only a port, such as ":80", is empty here and skipped.
    if (!entry.empty() && MatchesPattern(entry, host)) return true;
  }
  return false;
}

}  // namespace quorb
