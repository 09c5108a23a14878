// A real RFC 3161 time-stamping authority on the loopback interface, for tests of timestamped
// signatures: each HTTP POST of an application/timestamp-query is answered by the openssl CLI
// (`openssl ts -reply`) with the certificates of make_test_pki.sh, one route per authority:
//   /tsa               tsa.pem, under tsa-root.pem (the tests' timestamp root), named in a
//                      signingCertificateV2 attribute
//   /ess-v1            the same, named in a signingCertificate attribute (SHA-1)
//   /via-intermediate  tsa-via-intermediate.pem, under tsa-intermediate.pem (no usages named),
//                      under tsa-root.pem; the reply carries the intermediate
//   /via-server-intermediate  the same under tsa-server-intermediate.pem, limited to serverAuth
//   /other-root        tsa-other-root.pem, an authority of the same kind under another root
//   /other-bytes       tsa.pem's token over other bytes than the query's (a query of its own)
// and routes whose token's TSTInfo `openssl cms` signs again (`openssl ts` itself refuses to make
// them):
//   /code-signing      by tsa-code-signing.pem, a certificate under tsa-root.pem without
//                      timeStamping, named in a signingCertificateV2 attribute
//   /no-ess            by tsa.pem, without an attribute that names it
//   /next-year         by tsa.pem, named, dated a year ahead of now
// Requests are answered one at a time; another path, or a reply the CLI cannot make, gets a 400.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "tests/support/files.h"
#include "tests/support/loopback_socket.h"

namespace quorb::testing {

class LoopbackTimestampAuthority {
 public:
  // `pki`: the folder of make_test_pki.sh. Port 0 picks a free one.
  explicit LoopbackTimestampAuthority(std::string pki, std::uint16_t port = 0);
  LoopbackTimestampAuthority(const LoopbackTimestampAuthority&) = delete;
  LoopbackTimestampAuthority& operator=(const LoopbackTimestampAuthority&) = delete;

  [[nodiscard]] std::uint16_t port() const { return m_listener.port(); }
  [[nodiscard]] std::string Url(const std::string& path) const;
  // How many tokens were granted so far.
  [[nodiscard]] int granted() const { return m_granted; }

 private:
  void Answer(int fd);
  // The TimeStampResp for `query` on `path`, or "" when there is none.
  std::string Reply(const std::string& path, const std::string& query);

  std::string m_pki;
  ScopedTempDir m_work;
  std::string m_config;  // the openssl CLI's settings for the authority, in m_work
  std::atomic<int> m_granted{0};
  int m_count = 0;
  // One request at a time: each answer runs the openssl CLI in the same work folder.
  std::mutex m_answering;
  LoopbackListener m_listener;  // last: it stops, and its answers end, before the rest goes
};

// A signer certificate `<dir>/<name>.pem` and key, issued by the test root of `pki` for code
// signing with the test publisher's name (`publisher`), valid from a minute ago until `seconds`
// from now, made with `openssl ca`; an RSA key when `rsa` (wine verifies no ECDSA certificate),
// else P-256. Returns the time its validity ends (seconds since 1970).
std::int64_t MakeShortLivedSigner(const std::string& pki, const std::string& dir, const std::string& name,
                                  const std::string& publisher, int seconds, bool rsa = false);

// The same, valid from `from` until `until` (seconds since 1970).
void MakeSigner(const std::string& pki, const std::string& dir, const std::string& name, const std::string& publisher,
                std::int64_t from, std::int64_t until, bool rsa = false);

// Waits until the clock is past `time` (seconds since 1970).
void WaitUntilPast(std::int64_t time);

// The DER CMS signature `der` with the timestamp token of `token_from` (another such signature)
// put in place of its own: a real token, over another signature's value.
[[nodiscard]] std::string TransplantTimestamp(const std::string& der, const std::string& token_from);

}  // namespace quorb::testing
