#include "tests/support/signing.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace quorb::testing {

std::string OpensslSign(const std::string& content, const std::string& pki, const std::string& signer,
                        const std::string& chain, const std::vector<std::string>& extra) {
  ScopedTempDir dir;
  const std::string in = dir.Join("content");
  const std::string out = dir.Join("sig.der");
  WriteFile(in, content);
  std::vector<std::string> argv = {"/usr/bin/openssl",
                                   "cms",
                                   "-sign",
                                   "-binary",
                                   "-outform",
                                   "DER",
                                   "-md",
                                   "sha256",
                                   "-nosmimecap",
                                   "-signer",
                                   pki + "/" + signer + ".pem",
                                   "-inkey",
                                   pki + "/" + signer + ".key",
                                   "-in",
                                   in,
                                   "-out",
                                   out};
  if (!chain.empty()) {
    argv.push_back("-certfile");
    argv.push_back(chain);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  const ProcessResult run = RunProcess(argv, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return ReadFile(out);
}

std::string AppendSignature(const std::string& content, const std::string& der) {
  std::string signed_file = content + der;
  const char info[8] = {0, 0, 2, 0, 0, 0, 0, 0};
  signed_file.append(info, sizeof(info));
  const auto n = static_cast<std::uint32_t>(der.size());
  signed_file += static_cast<char>(n >> 24);
  signed_file += static_cast<char>(n >> 16);
  signed_file += static_cast<char>(n >> 8);
  signed_file += static_cast<char>(n);
  signed_file += "~Module signature appended~\n";
  return signed_file;
}

}  // namespace quorb::testing
