/*
 * Runs a small HTTP server on loopback that answers time-stamp queries with the openssl CLI. It
 * also provides helpers that issue short-lived signing certificates and move a timestamp token
 * from one CMS signature to another. For each connection the listener calls Answer under a mutex.
 * Answer reads one request, and Reply picks a Route by exact path, writes the query to a numbered
 * file in the work folder and runs `openssl ts -reply`. For resigning routes Reply then extracts
 * the token's TSTInfo, signs it again with `openssl cms` and wraps it in a TimeStampResp that Der
 * builds. m_count numbers the work files and m_granted counts tokens made.
 */
#include "tests/support/timestamp_authority.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/cms.h>
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>

#include "tests/support/loopback_socket.h"

namespace quorb::testing {
namespace {

// Every CLI run gets only this PATH.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

// Encodes one DER element as tag, length and contents. A length below 128 takes one byte. A longer
// one takes 0x80 plus the count of big-endian length bytes, then those bytes, so 300 bytes of
// contents give 82 01 2C.
std::string Der(std::uint8_t tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  std::size_t size = contents.size();
  if (size < 0x80) {
    out += static_cast<char>(size);
  } else {
    std::string length;
    for (; size > 0; size >>= 8) length.insert(length.begin(), static_cast<char>(size & 0xFF));
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  return out + contents;
}

// The eContent of a CMS SignedData: a token's TSTInfo.
std::string SignedContent(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  // DER that does not parse, or a signature without embedded content, gives "".
  if (cms == nullptr) return "";
  std::string content;
  ASN1_OCTET_STRING** octets = CMS_get0_content(cms);
  if (octets != nullptr && *octets != nullptr) {
    content.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*octets)),
                   static_cast<std::size_t>(ASN1_STRING_length(*octets)));
  }
  CMS_ContentInfo_free(cms);
  return content;
}

std::string Utc(std::int64_t time) {
  const auto t = static_cast<std::time_t>(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  // Gives fifteen characters, as a GeneralizedTime needs and as openssl ca takes for -startdate
  // and -enddate; 0 becomes 19700101000000Z.
  std::strftime(text, sizeof(text), "%Y%m%d%H%M%SZ", &tm);
  return text;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The openssl CLI's authority settings in `work`, and the serial file they name; returns the
// settings' path. Section test_tsa names the authority's certificate in a signingCertificateV2
// attribute (SHA-256), section test_tsa_v1 in a signingCertificate attribute (SHA-1).
std::string WriteAuthorityConfig(const ScopedTempDir& work) {
  // Each authority gets a fresh serial file, which `openssl ts -reply` reads and advances for each
  // token.
  WriteFile(work.Join("serial"), "01\n");
  const std::string common = "serial = " + work.Join("serial") +
                             "\n"
                             "crypto_device = builtin\n"
                             "signer_digest = sha256\n"
                             "default_policy = 1.3.6.1.4.1.55555.2.1\n"
                             "digests = sha256, sha384, sha512\n"
                             "accuracy = secs:1\n"
                             "ordering = no\n"
                             "tsa_name = no\n"
                             "ess_cert_id_chain = no\n";
  // The two sections differ only in ess_cert_id_alg; default_tsa names test_tsa.
  WriteFile(work.Join("ts.cnf"), "[tsa]\ndefault_tsa = test_tsa\n[test_tsa]\n" + common +
                                     "ess_cert_id_alg = sha256\n[test_tsa_v1]\n" + common + "ess_cert_id_alg = sha1\n");
  return work.Join("ts.cnf");
}

// What a route does to the token that `openssl ts -reply` made: its TSTInfo signed again with
// `openssl cms`, which names its signer in an ESS attribute only when asked to (-cades).
enum class Resign {
  kNone,
  kByCodeSigner,  // by tsa-code-signing.pem, named
  kWithoutEss,    // by tsa.pem, not named
  kNextYear,      // by tsa.pem, named, its genTime a year ahead of now
};

struct Route {
  const char* path;
  const char* signer;      // the authority's certificate and key, in the folder of make_test_pki.sh
  const char* chain;       // the certificates that the reply carries beside the signer's; null: none
  const char* section;     // of the settings
  bool own_query = false;  // a query of its own, over other bytes than the client's
  Resign resign = Resign::kNone;
};

// Reply matches paths exactly. The first five routes differ in signer, chain or settings section;
// the other four set own_query or resign.
const Route kRoutes[] = {
    {"/tsa", "tsa", nullptr, "test_tsa"},
    {"/ess-v1", "tsa", nullptr, "test_tsa_v1"},
    {"/via-intermediate", "tsa-via-intermediate", "tsa-intermediate", "test_tsa"},
    {"/via-server-intermediate", "tsa-via-server-intermediate", "tsa-server-intermediate", "test_tsa"},
    {"/other-root", "tsa-other-root", nullptr, "test_tsa"},
    {"/other-bytes", "tsa", nullptr, "test_tsa", true},
    {"/code-signing", "tsa", nullptr, "test_tsa", false, Resign::kByCodeSigner},
    {"/no-ess", "tsa", nullptr, "test_tsa", false, Resign::kWithoutEss},
    {"/next-year", "tsa", nullptr, "test_tsa", false, Resign::kNextYear},
};

// The TSTInfo `der` with its genTime (YYYYMMDDhhmmssZ, as the CLI writes it) made `time`.
std::string WithTime(std::string der, std::int64_t time) {
  // 0x18 0x0f is a GeneralizedTime tag with a length of 15. Only the first such pair is changed.
  const std::size_t at = der.find(std::string("\x18\x0f", 2));
  EXPECT_NE(at, std::string::npos) << "no genTime of 15 characters in the TSTInfo";
  if (at != std::string::npos) der.replace(at + 2, 15, Utc(time));
  return der;
}

}  // namespace

// The settings are written before the listener starts: no request finds them missing.
LoopbackTimestampAuthority::LoopbackTimestampAuthority(std::string pki, std::uint16_t port)
    : m_pki(std::move(pki)),
      m_config(WriteAuthorityConfig(m_work)),
      m_listener(port, "the time-stamping authority", [this](int fd) {
        // m_work is declared before m_config, so the folder exists when WriteAuthorityConfig runs.
        // Each answer holds this lock, so no two answers run the CLI in m_work together, and
        // m_count, a plain int, is only touched under it.
        const std::lock_guard one_at_a_time(m_answering);
        Answer(fd);
      }) {}

std::string LoopbackTimestampAuthority::Url(const std::string& path) const {
  // Always the IPv4 loopback address with the port the listener got, so a port of 0 at
  // construction still gives a usable URL.
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void LoopbackTimestampAuthority::Answer(int fd) {
  std::string request;
  char buffer[4096];
  std::size_t header_end = std::string::npos;
  std::size_t body_size = 0;
  // One deadline covers the whole request: a client that sends slowly or stops gets nothing after
  // 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // The request is complete once the headers' end is seen and the whole body has come:
    // header_end, then 4 bytes of CR LF CR LF, then body_size bytes.
    if (header_end != std::string::npos && request.size() >= header_end + 4 + body_size) break;
    pollfd p{fd, POLLIN, 0};
    // Polls in 100 ms steps so that the deadline is checked even when nothing arrives. A poll
    // error drops the connection without a reply.
    if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) return;
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // If the peer closes, or recv fails, before the request is complete, nothing is sent.
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
    if (header_end == std::string::npos && (header_end = request.find("\r\n\r\n")) != std::string::npos) {
      std::string headers = request.substr(0, header_end);
      // Lower-cased so the header name matches in any case. Searching after a CR LF skips the
      // request line and any name that merely ends in content-length.
      std::transform(headers.begin(), headers.end(), headers.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t at = headers.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:", and stoul skips the blank before the number.
      // Without the header the body is taken as empty.
      if (at != std::string::npos) body_size = std::stoul(headers.substr(at + 17));
    }
  }
  const std::optional<RequestTarget> target = FindRequestTarget(request);
  // Only a POST whose target was found is answered, with the body as the query. Anything else, and
  // any failure inside Reply, leaves `reply` empty.
  const std::string reply = target && request.starts_with("POST ") ? Reply(request.substr(target->at, target->size),
                                                                           request.substr(header_end + 4, body_size))
                                                                   : "";
  // An empty reply becomes a 400 with no body.
  const std::string head = reply.empty() ? "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                         : "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\n"
                                           "Content-Length: " +
                                               std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n";
  (void)SendAll(fd, head + reply);
}

std::string LoopbackTimestampAuthority::Reply(const std::string& path, const std::string& query) {
  const Route* route = nullptr;
  for (const Route& r : kRoutes) {
    if (path == r.path) route = &r;
  }
  // An unknown path gives "", which Answer turns into a 400.
  if (route == nullptr) return "";
  std::string asked = query;
  if (route->own_query) {
    const std::string other = m_work.Join("other-bytes.tsq");
    // For an own_query route the client's query is dropped. A new one is made over a digest of 64
    // 'a' hex digits, so the token is genuine but covers other bytes. -cert asks for the signer's
    // certificate in the reply.
    const ProcessResult made = RunProcess(
        {"/usr/bin/openssl", "ts", "-query", "-digest", std::string(64, 'a'), "-sha256", "-cert", "-out", other}, kEnv);
    if (made.exit_code != 0) {
      ADD_FAILURE() << "openssl ts -query: " << made.err;
      return "";
    }
    asked = ReadFile(other);
  }
  // Numbered per request, so the files of earlier answers are never overwritten.
  const std::string n = std::to_string(++m_count);
  const std::string query_file = m_work.Join("query" + n + ".tsq");
  const std::string reply_file = m_work.Join("reply" + n + ".tsr");
  WriteFile(query_file, asked);
  const std::string signer = m_pki + "/" + route->signer;
  std::vector<std::string> argv = {"/usr/bin/openssl", "ts",           "-reply",        "-config",  m_config,
                                   "-section",         route->section, "-queryfile",    query_file, "-signer",
                                   signer + ".pem",    "-inkey",       signer + ".key", "-out",     reply_file};
  // The chain file goes into the reply beside the signer's certificate.
  if (route->chain != nullptr) {
    argv.push_back("-chain");
    argv.push_back(m_pki + "/" + route->chain + ".pem");
  }
  const ProcessResult reply = RunProcess(argv, kEnv);
  if (reply.exit_code != 0) {
    ADD_FAILURE() << "openssl ts -reply: " << reply.err;
    return "";
  }
  // Counted as soon as `openssl ts -reply` succeeds, before any resigning. A route whose resigning
  // then fails has still raised granted().
  ++m_granted;
  if (route->resign == Resign::kNone) return ReadFile(reply_file);

  // The same TSTInfo (or one of another time), signed again.
  const std::string token_file = m_work.Join("token" + n + ".der");
  const ProcessResult token =
      RunProcess({"/usr/bin/openssl", "ts", "-reply", "-in", reply_file, "-token_out", "-out", token_file}, kEnv);
  if (token.exit_code != 0) {
    ADD_FAILURE() << "openssl ts -token_out: " << token.err;
    return "";
  }
  std::string tst_info = SignedContent(ReadFile(token_file));
  // Only the genTime moves, to a year after now; the rest of the TSTInfo stays as the CLI wrote
  // it.
  if (route->resign == Resign::kNextYear) tst_info = WithTime(tst_info, Now() + 365 * 24 * 3600);
  const std::string tst_info_file = m_work.Join("tstinfo" + n + ".der");
  WriteFile(tst_info_file, tst_info);
  // kByCodeSigner signs with tsa-code-signing; kWithoutEss and kNextYear sign with tsa.
  const std::string resigner = m_pki + (route->resign == Resign::kByCodeSigner ? "/tsa-code-signing" : "/tsa");
  const std::string resigned_file = m_work.Join("resigned" + n + ".der");
  // -nodetach embeds the TSTInfo in the signature, and -binary keeps its bytes from line-end
  // translation.
  std::vector<std::string> resign = {
      "/usr/bin/openssl",          "cms", "-sign",  "-binary",    "-nodetach", "-econtent_type",
      "1.2.840.113549.1.9.16.1.4", "-md", "sha256", "-nosmimecap"};
  // -cades adds the ESS attribute that names the signer; kWithoutEss leaves it out.
  if (route->resign != Resign::kWithoutEss) resign.push_back("-cades");
  resign.insert(resign.end(), {"-signer", resigner + ".pem", "-inkey", resigner + ".key", "-in", tst_info_file,
                               "-outform", "DER", "-out", resigned_file});
  const ProcessResult resigned = RunProcess(resign, kEnv);
  if (resigned.exit_code != 0) {
    ADD_FAILURE() << "openssl cms -sign: " << resigned.err;
    return "";
  }
  // TimeStampResp: status granted (0), then the token.
  return Der(0x30, Der(0x30, Der(0x02, std::string(1, '\0'))) + ReadFile(resigned_file));
}

std::int64_t MakeShortLivedSigner(const std::string& pki, const std::string& dir, const std::string& name,
                                  const std::string& publisher, int seconds, bool rsa) {
  // The end is fixed before the key is made, so key generation and issuing use up part of
  // `seconds`. The start lies a minute back, so the certificate is valid at once.
  const std::int64_t end = Now() + seconds;
  MakeSigner(pki, dir, name, publisher, Now() - 60, end, rsa);
  return end;
}

void MakeSigner(const std::string& pki, const std::string& dir, const std::string& name, const std::string& publisher,
                std::int64_t from, std::int64_t until, bool rsa) {
  // Each signer gets its own CA folder, with an empty index and its own newcerts.
  const std::string ca = dir + "/ca-" + name;
  MakeDirs(ca + "/ca/newcerts");
  WriteFile(ca + "/ca/index.txt", "");
  // A serial of its own: a certificate of the same issuer and serial as another is the other one.
  char serial[32];
  // 16 hex digits of the steady clock's tick count, so a signer made later under the same root
  // gets another serial.
  std::snprintf(serial, sizeof(serial), "%016llX\n",
                static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  WriteFile(ca + "/ca/serial", serial);
  const std::string key = dir + "/" + name + ".key";
  const std::string csr = ca + "/" + name + ".csr";
  // The key is RSA 2048 when `rsa` is set, else P-256.
  const ProcessResult genkey =
      rsa ? RunProcess(
                {"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key},
                kEnv)
          : RunProcess(
                {"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key},
                kEnv);
  EXPECT_EQ(genkey.exit_code, 0) << genkey.err;
  const ProcessResult req =
      RunProcess({"/usr/bin/openssl", "req", "-new", "-key", key, "-subj", "/CN=" + publisher, "-out", csr}, kEnv);
  EXPECT_EQ(req.exit_code, 0) << req.err;
  // The shell first moves into the signer's folder, which holds ca/index.txt, ca/serial and
  // ca/newcerts. Paths and dates come in as $0 to $5, so none is pasted into the command text.
  const ProcessResult issue = RunProcess(
      {"/bin/sh", "-c",
       "cd \"$0\" && exec /usr/bin/openssl ca -batch -config \"$1/ca.cnf\" -cert \"$1/root.pem\" -keyfile "
       "\"$1/root.key\" -in \"$2\" -out \"$3\" -notext -startdate \"$4\" -enddate \"$5\" -extfile \"$1/ext.cnf\" "
       "-extensions codesign",
       ca, pki, csr, dir + "/" + name + ".pem", Utc(from), Utc(until)},
      kEnv);
  EXPECT_EQ(issue.exit_code, 0) << issue.err;
}

// Waits until strictly past, checking every 100 ms: a `time` of 100 waits until the clock reads
// 101.
void WaitUntilPast(std::int64_t time) {
  while (Now() <= time) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::string TransplantTimestamp(const std::string& der, const std::string& token_from) {
  const auto read = [](const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(bytes.size()));
  };
  CMS_ContentInfo* to = read(der);
  CMS_ContentInfo* from = read(token_from);
  EXPECT_TRUE(to != nullptr && from != nullptr);
  std::string result;
  if (to != nullptr && from != nullptr) {
    CMS_SignerInfo* to_signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(to), 0);
    CMS_SignerInfo* from_signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(from), 0);
    // Removes every timeStampToken attribute of the first signer. Each search starts again from
    // the front, because a deletion shifts the indices after it.
    for (int i; (i = CMS_unsigned_get_attr_by_NID(to_signer, NID_id_smime_aa_timeStampToken, -1)) >= 0;) {
      X509_ATTRIBUTE_free(CMS_unsigned_delete_attr(to_signer, i));
    }
    // Only the first token of the other signature's first signer is taken.
    const int at = CMS_unsigned_get_attr_by_NID(from_signer, NID_id_smime_aa_timeStampToken, -1);
    EXPECT_GE(at, 0) << "no timestamp to take";
    if (at >= 0) {
      // add1 copies the attribute, so `from` can still be freed below.
      EXPECT_EQ(CMS_unsigned_add1_attr(to_signer, CMS_unsigned_get_attr(from_signer, at)), 1);
    }
    unsigned char* out = nullptr;
    const int length = i2d_CMS_ContentInfo(to, &out);
    // If either input does not parse, or the encoding fails, the result is "".
    if (length > 0) result.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
  }
  CMS_ContentInfo_free(to);
  CMS_ContentInfo_free(from);
  return result;
}

}  // namespace quorb::testing
