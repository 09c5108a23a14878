// The operators' check of a parameter file before it is published, and its signing: every
// problem is named with its line, and what `params sign` writes the launcher and openssl accept.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/signing.h"

namespace quorb::testing {
namespace {

const std::string kPki = QUORB_TEST_PKI;
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

class ParamsToolTest : public ::testing::Test {
 protected:
  ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), {QUORB_SIGN_TOOL, "params"});
    return RunProcess(args, kEnv);
  }
  // Signs kt.ini (as it stands) with the tool, by `signer`, for 30 days.
  ProcessResult SignAs(const std::string& signer, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "sign", Ini(),       "--cert", kPki + "/" + signer + ".pem", "--key", kPki + "/" + signer + ".key", "--serial",
        "7",    "--expires", "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }
  [[nodiscard]] std::string Ini() const { return m_dir.Join("kt.ini"); }
  [[nodiscard]] std::vector<std::string> Roots() const {
    return {"--roots", kPki + "/root.pem", "--publisher", QUORB_TEST_PUBLISHER};
  }

  ScopedTempDir m_dir;
};

constexpr char kClean[] =
    "[PARAM]\r\nTITLE=Korvimbale\r\nBROKER=broker.example:7000\r\nQUORBVERSION=1,2,0,1\r\n"
    "QUORBSETUP=https://download.example/setup/KorvimbaleSetup.exe\r\n";

TEST_F(ParamsToolTest, EveryProblemOfAFileIsNamedWithItsLine) {
  const std::string setup = m_dir.Join("setup");
  const std::string signed_setup = m_dir.Join("signed setup");
  WriteFile(setup, "a setup program", 0755);
  WriteFile(signed_setup, AppendSignature("a setup program", OpensslSign("a setup program", kPki, "good")), 0755);
  struct Row {
    const char* what;
    std::string text;
    std::vector<std::string> options;
    const char* signer;         // the file is signed by the tool as the last step; null: it is not
    bool change_after = false;  // the broker is changed after signing
    std::string problem;        // the expected line, after "<path>:"; empty: no problem
    int problems = 1;           // how many lines are reported in all
  };
  const std::vector<std::string> no_options;
  const std::vector<std::string> roots = Roots();
  auto with = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Row rows[] = {
      {"a clean file", kClean, no_options, nullptr, false, "", 0},
      {"a clean file without [SIGNED] and without roots",
       kClean,
       {"--client", QUORB_RECORDING_CLIENT},
       nullptr,
       false,
       "",
       0},
      {"a clean signed file", kClean, roots, "good", false, "", 0},
      {"an unknown key", std::string(kClean) + "BROKR=typo\r\n", no_options, nullptr, false,
       "6: unknown key BROKR in [PARAM]"},
      {"a key given twice", std::string(kClean) + "TITLE=again\r\n", no_options, nullptr, false,
       "6: TITLE is given again"},
      {"a value over 255 characters", "[PARAM]\r\nSKINURL=" + std::string(300, 'u') + "\r\n", no_options, nullptr,
       false, "2: SKINURL is 300 characters long"},
      {"a malformed QUORBVERSION", "[PARAM]\r\n\r\nQUORBVERSION=1.2.0.1\r\n", no_options, nullptr, false,
       "3: QUORBVERSION \"1.2.0.1\" is not one to four numbers"},
      {"a QUORBSETUP that is no web URL", "[PARAM]\r\nQUORBSETUP=file:///setup.exe\r\n", no_options, nullptr, false,
       "2: QUORBSETUP \"file:///setup.exe\" is not an http or https URL"},
      {"no [SIGNED] under roots", kClean, roots, nullptr, false, "1: no [SIGNED] section", 2},
      {"no kt.ini.sig", std::string(kClean) + "[SIGNED]\r\nSERIAL=1\r\nEXPIRES=2999-01-01T00:00:00Z\r\n", roots,
       nullptr, false, "1: no " + Ini() + ".sig beside it"},
      {"changed after signing", kClean, roots, "good", true,
       "1: " + Ini() + ".sig does not verify: the signature does not match the content"},
      {"signed by another publisher", kClean, roots, "wrong-cn", false,
       "1: " + Ini() + ".sig does not verify: the signer is not the expected publisher"},
      {"expired", std::string(kClean) + "[SIGNED]\r\nSERIAL=1\r\nEXPIRES=2020-01-01T00:00:00Z\r\n", roots, nullptr,
       false, "8: EXPIRES 2020-01-01T00:00:00Z has passed", 2},
      {"[SIGNED] without EXPIRES", std::string(kClean) + "[SIGNED]\r\nSERIAL=1\r\n", roots, nullptr, false,
       "6: [SIGNED] has no EXPIRES", 2},
      {"a SERIAL that is no number", std::string(kClean) + "[SIGNED]\r\nSERIAL=-1\r\n", no_options, nullptr, false,
       "7: SERIAL \"-1\" is not a number"},
      {"an EXPIRES that is no time", std::string(kClean) + "[SIGNED]\r\nEXPIRES=tomorrow\r\n", no_options, nullptr,
       false, "7: EXPIRES \"tomorrow\" is not a UTC time"},
      {"a setup that does not verify", kClean, with(roots, {"--setup", setup}), "good", false,
       "5: the setup program " + setup + " does not verify: no appended signature"},
      {"a setup whose SHA-256 differs",
       std::string(kClean) + "[SIGNED]\r\nSETUPSHA256=" + std::string(64, 'a') + "\r\n",
       {"--setup", signed_setup},
       nullptr,
       false,
       "7: SETUPSHA256 is not the SHA-256 of " + signed_setup},
      {"a client older than QUORBVERSION",
       kClean,
       {"--client", QUORB_OLD_CLIENT},
       nullptr,
       false,
       std::string("4: QUORBVERSION is above the version of ") + QUORB_OLD_CLIENT + " (1,0,0,0)"},
  };
  for (const Row& row : rows) {
    WriteFile(Ini(), row.text);
    ::unlink((Ini() + ".sig").c_str());
    if (row.signer != nullptr) {
      ASSERT_EQ(SignAs(row.signer).exit_code, 0) << row.what;
    }
    if (row.change_after) {
      std::string text = ReadFile(Ini());
      text.replace(text.find("broker.example"), 14, "broker.elsewhe");
      WriteFile(Ini(), text);
    }
    std::vector<std::string> args = {"check", Ini()};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const ProcessResult check = Tool(args);
    if (row.problem.empty()) {
      EXPECT_EQ(check.exit_code, 0) << row.what << ": " << check.out << check.err;
      EXPECT_EQ(check.out, Ini() + ": no problems\n") << row.what;
    } else {
      EXPECT_EQ(check.exit_code, 1) << row.what;
      EXPECT_NE(check.out.find(Ini() + ":" + row.problem), std::string::npos) << row.what << ": " << check.out;
      // Each problem is one line of its own, and nothing else is found.
      EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), row.problems) << row.what << ": " << check.out;
    }
  }
  // Usage errors.
  EXPECT_EQ(Tool({"check"}).exit_code, 2);
  EXPECT_EQ(Tool({"check", Ini(), "--roots", kPki + "/root.pem"}).exit_code, 2);  // no publisher
  EXPECT_EQ(Tool({"sign", Ini()}).exit_code, 2);
}

TEST_F(ParamsToolTest, SignWritesTheSignedKeysAndASignatureThatOpensslAccepts) {
  const std::string setup = m_dir.Join("setup");
  WriteFile(setup, AppendSignature("a setup program", OpensslSign("a setup program", kPki, "good")), 0755);
  WriteFile(Ini(), kClean);
  const ProcessResult sign = SignAs("good", {"--setup", setup});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  const std::string text = ReadFile(Ini());
  EXPECT_TRUE(text.starts_with(kClean));
  EXPECT_NE(text.find("[SIGNED]\r\nSERIAL=7\r\nEXPIRES=20"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nSETUPSHA256="), std::string::npos) << text;
  const ProcessResult openssl =
      RunProcess({"/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", Ini() + ".sig", "-content",
                  Ini(), "-CAfile", kPki + "/root.pem", "-purpose", "any", "-out", "/dev/null"},
                 kEnv);
  EXPECT_EQ(openssl.exit_code, 0) << openssl.err;
  std::vector<std::string> check = {"check", Ini(), "--setup", setup};
  for (const std::string& r : Roots()) check.push_back(r);
  const ProcessResult checked = Tool(check);
  EXPECT_EQ(checked.exit_code, 0) << checked.out;

  // Signing again replaces the keys in place; a serial or expiry the launcher would refuse is not written.
  ASSERT_EQ(SignAs("good").exit_code, 0);
  const std::string before = ReadFile(Ini());
  EXPECT_EQ(std::count(before.begin(), before.end(), '['), 2) << before;
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--serial", "0"},
                                             {"--serial", "9223372036854775808"},
                                             {"--expires", "2020-01-01T00:00:00Z"},
                                             {"--expires", "soon"}}) {
    std::vector<std::string> args = {
        "sign", Ini(), "--cert", kPki + "/good.pem", "--key", kPki + "/good.key", "--serial", "7", "--expires", "30"};
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == bad[0]) args[i + 1] = bad[1];
    }
    EXPECT_EQ(Tool(args).exit_code, 1) << bad[0] << " " << bad[1];
    EXPECT_EQ(ReadFile(Ini()), before) << bad[0] << " " << bad[1];
  }
}

}  // namespace
}  // namespace quorb::testing
