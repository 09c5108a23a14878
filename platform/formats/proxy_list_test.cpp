/*
 * Drives ProxyForScheme and BypassesProxy from tables of inputs and expected results, and checks
 * that a pattern built to force backtracking still ends quickly.
 */
#include "platform/formats/proxy_list.h"

#include <string>

#include <gtest/gtest.h>

namespace quorb {
namespace {

TEST(ProxyListTest, TheEntryForTheSchemeThenOneForEverySchemeThenSocks) {
  struct Case {
    const char* list;
    const char* scheme;
    const char* expected;
  };
  const Case cases[] = {
      {"proxy.corp:8080", "http", "proxy.corp:8080"},
      {"proxy.corp:8080", "https", "proxy.corp:8080"},
      {"http://proxy.corp:8080", "https", "proxy.corp:8080"},
      {"http=web:80;https=secure:443", "http", "web:80"},
      {"http=web:80;https=secure:443", "https", "secure:443"},
      {"HTTPS=secure:443", "https", "secure:443"},
      {"http=web:80", "https", ""},  // no entry serves https: direct
      {"ftp=files:21;socks=tunnel:1080", "https", "socks4://tunnel:1080"},
      {"https=secure:443 socks=tunnel:1080", "https", "secure:443"},
      {"first:1;second:2", "http", "first:1"},  // a PAC answer's list: the first
      {" ;; \t", "http", ""},
      {"", "http", ""},
      {"https=;http=web:80", "https", ""},
  };
  // Each failure names its list and scheme, so a failing row can be found in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyForScheme(c.list, c.scheme), c.expected) << "\"" << c.list << "\" for " << c.scheme;
  }
}

TEST(ProxyListTest, BypassEntriesArePatternsWithLocalForNamesWithoutADot) {
  struct Case {
    const char* list;
    const char* host;
    unsigned port;
    bool bypassed;
  };
  // Rows with port 0 accept whatever port an entry names, and a host with colons is never local.
  const Case cases[] = {
      {"<local>", "intranet", 0, true},
      {"<local>", "downloads.example", 0, false},
      {"<LOCAL>", "intranet", 0, true},
      {"*.example", "downloads.example", 0, true},
      {"*.example", "example", 0, false},
      {"*.EXAMPLE", "Downloads.Example", 0, true},
      {"10.*", "10.1.2.3", 0, true},
      {"10.*", "110.1.2.3", 0, false},
      {"127.0.0.*;*.corp", "127.0.0.1", 0, true},
      {"a.example, b.example", "b.example", 0, true},
      {"http://downloads.example", "downloads.example", 0, true},
      {"downloads.example:8765", "downloads.example", 8765, true},
      {"downloads.example:8765", "downloads.example", 80, false},
      {"downloads.example:8765", "downloads.example", 0, true},
      {"*", "anything.at.all", 0, true},
      {"d*n*s.example", "downloads.example", 0, true},
      {"d*x*s.example", "downloads.example", 0, false},
      {"", "downloads.example", 0, false},
      {"*.example", "", 0, false},
      {"<local>", "::1", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BypassesProxy(c.list, c.host, c.port), c.bypassed)
        << "\"" << c.list << "\" for " << c.host << ":" << c.port;
  }
}

// A pattern of many stars against a long name that it almost matches ends at once.
TEST(ProxyListTest, NoPatternTakesLong) {
  // The 200 stars collapse into one return point, so each 'a' costs one retry: about 4000 steps,
  // after which the unmatched 'b' leaves the pattern unfinished and the result false.
  const std::string pattern = std::string(200, '*') + "b";
  EXPECT_FALSE(BypassesProxy(pattern, std::string(4000, 'a')));
  // With the final 'b' present, the last retry lets 'b' match the text's last character and the
  // pattern ends with it.
  EXPECT_TRUE(BypassesProxy(pattern, std::string(4000, 'a') + "b"));
}

}  // namespace
}  // namespace quorb
