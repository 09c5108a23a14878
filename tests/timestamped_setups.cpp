/*
 * Signs one program many times with QUORB_SIGN_TOOL, using a certificate that expires `seconds`
 * after it is made. Each file is stamped through a different route of the loopback authority, or
 * not stamped at all. SplitSignature reads the appended trailer back, so that one more file can be
 * made by moving a token between signatures.
 */
#include "tests/timestamped_setups.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/files.h"
#include "tests/support/signing.h"

namespace quorb::testing {

std::pair<std::string, std::string> SplitSignature(const std::string& signed_file) {
  const std::size_t n = signed_file.size();
  // Under 40 bytes there is no room for the trailer, so the whole file is content and the
  // signature is empty.
  if (n < 40) return {signed_file, ""};
  // The 4-byte big-endian length sits 32 bytes from the end, before the 28-byte magic line, where
  // AppendSignature writes it.
  const std::size_t size = static_cast<std::size_t>(
      static_cast<unsigned char>(signed_file[n - 32]) << 24 | static_cast<unsigned char>(signed_file[n - 31]) << 16 |
      static_cast<unsigned char>(signed_file[n - 30]) << 8 | static_cast<unsigned char>(signed_file[n - 29]));
  // A length larger than the bytes before the trailer means there is no signature.
  if (size > n - 40) return {signed_file, ""};
  return {signed_file.substr(0, n - 40 - size), signed_file.substr(n - 40 - size, size)};
}

std::int64_t MakeTimestampedSetups(const std::string& program_file, const std::string& dir,
                                   const LoopbackTimestampAuthority& tsa, int seconds) {
  const std::string pki = QUORB_TEST_PKI;
  const std::int64_t next_year =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      365 * 24 * 3600;
  // Made first: the short-lived signer's seconds are for the signings.
  MakeSigner(pki, dir, "next-year-signer", QUORB_TEST_PUBLISHER, next_year - 24 * 3600, next_year + 24 * 3600);
  const std::int64_t end = MakeShortLivedSigner(pki, dir, "short-lived", QUORB_TEST_PUBLISHER, seconds);
  const auto sign = [&](const std::string& out, const std::string& signer, const std::string& route) {
    std::vector<std::string> argv = {QUORB_SIGN_TOOL, "sign", "--cert", signer + ".pem", "--key", signer + ".key"};
    if (!route.empty()) {
      argv.push_back("--timestamp-url");
      argv.push_back(tsa.Url(route));
    }
    argv.push_back(program_file);
    argv.push_back(dir + "/" + out);
    const ProcessResult run = RunProcess(argv, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(run.exit_code, 0) << out << ": " << run.err;
  };
  const std::string short_lived = dir + "/short-lived";
  for (const char* route :
       {"stamped", "ess-v1", "via-intermediate", "other-root", "code-signing", "no-ess", "via-server-intermediate"}) {
    // Each output is named after its route, except "stamped", which uses /tsa.
    sign(route, short_lived, std::string("/") + (route == std::string("stamped") ? "tsa" : route));
  }
  sign("unstamped", short_lived, "");
  sign("outside-validity", pki + "/expired", "/tsa");
  sign("next-year", dir + "/next-year-signer", "/next-year");
  const auto [content, unstamped] = SplitSignature(ReadFile(dir + "/unstamped"));
  const std::string stamped = SplitSignature(ReadFile(dir + "/stamped")).second;
  // other-bytes is the unstamped signature carrying the stamped file's token, which covers the
  // stamped signature's value, appended to the same content. Mode 0755 keeps it executable.
  WriteFile(dir + "/other-bytes", AppendSignature(content, TransplantTimestamp(unstamped, stamped)), 0755);
  // The end of the short-lived certificate's validity, for WaitUntilPast.
  return end;
}

}  // namespace quorb::testing
