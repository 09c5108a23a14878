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

// The test PKI folder holds root.pem and, for each signer, <signer>.pem and <signer>.key.
const std::string kPki = QUORB_TEST_PKI;
// The tool and openssl get only PATH, so nothing of the test's own environment reaches them.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

class ParamsToolTest : public ::testing::Test {
 protected:
  // The tool's executable and its "params" subcommand are put before `args`, so callers pass only
  // "check" or "sign" and their options.
  ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), {QUORB_SIGN_TOOL, "params"});
    return RunProcess(args, kEnv);
  }
  // Signs kt.ini (as it stands) with the tool, by `signer`, for 30 days.
  ProcessResult SignAs(const std::string& signer, std::vector<std::string> extra = {}) {
    // Serial 7 is what the sign test later expects in the tool's summary line; "--expires 30" is
    // the 30 days of the comment above.
    std::vector<std::string> args = {
        "sign", Ini(),       "--cert", kPki + "/" + signer + ".pem", "--key", kPki + "/" + signer + ".key", "--serial",
        "7",    "--expires", "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }
  [[nodiscard]] std::string Ini() const { return m_dir.Join("kt.ini"); }
  // The value of `key` in [SIGNED] of kt.ini as it stands; empty when it has none.
  [[nodiscard]] std::string ReadSigned(const std::string& key) const {
    // Only a key that follows a CRLF is found, so a key on the first line is missed; the search is
    // not limited to [SIGNED].
    const std::string text = ReadFile(Ini());
    const std::size_t at = text.find("\r\n" + key + "=");
    if (at == std::string::npos) return "";
    // The value begins after the CRLF (2 characters), the key and "=" (1), so for SERIAL found at
    // `at` it begins at at + 9 and runs to the next CRLF.
    const std::size_t begin = at + 3 + key.size();
    return text.substr(begin, text.find("\r\n", begin) - begin);
  }
  [[nodiscard]] std::vector<std::string> Roots() const {
    // These are the options that make check verify kt.ini.sig; --roots without --publisher is a
    // usage error, as tested below.
    return {"--roots", kPki + "/root.pem", "--publisher", QUORB_TEST_PUBLISHER};
  }

  ScopedTempDir m_dir;
};

constexpr char kClean[] =
    "[PARAM]\r\nTITLE=Korvimbale\r\nBROKER=broker.example:7000\r\nQUORBVERSION=1,2,0,1\r\n"
    "QUORBSETUP=https://download.example/setup/KorvimbaleSetup.exe\r\n";

// Rows that build a file of their own add this valid setup line, so that the only problem reported
// is the one under test.
const std::string kSetupLine = "QUORBSETUP=https://download.example/setup/KorvimbaleSetup.exe\r\n";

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
  // This joins two option lists, for example `roots` followed by --setup and its path.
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
      {"a value over 255 characters", "[PARAM]\r\nSKINURL=" + std::string(300, 'u') + "\r\n" + kSetupLine, no_options,
       nullptr, false, "2: SKINURL is 300 characters long"},
      {"a malformed QUORBVERSION", "[PARAM]\r\n\r\nQUORBVERSION=1.2.0.1\r\n" + kSetupLine, no_options, nullptr, false,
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
  // Removing the .sig keeps a signature written for an earlier row from being found by this row's
  // check.
  for (const Row& row : rows) {
    WriteFile(Ini(), row.text);
    ::unlink((Ini() + ".sig").c_str());
    if (row.signer != nullptr) {
      // The tool signs the row's text just as an operator would, and the check runs on the result.
      ASSERT_EQ(SignAs(row.signer).exit_code, 0) << row.what;
    }
    if (row.change_after) {
      std::string text = ReadFile(Ini());
      // "broker.example" (14 characters) becomes "broker.elsewhe" of the same length, so line
      // numbers and the file's size stay the same while the signed content no longer matches.
      text.replace(text.find("broker.example"), 14, "broker.elsewhe");
      WriteFile(Ini(), text);
    }
    std::vector<std::string> args = {"check", Ini()};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const ProcessResult check = Tool(args);
    if (row.problem.empty()) {
      // A clean file exits 0 and prints exactly one line saying so.
      EXPECT_EQ(check.exit_code, 0) << row.what << ": " << check.out << check.err;
      EXPECT_EQ(check.out, Ini() + ": no problems\n") << row.what;
    } else {
      // Any problem exits 1, and the expected text must appear after the file's path and a colon.
      EXPECT_EQ(check.exit_code, 1) << row.what;
      EXPECT_NE(check.out.find(Ini() + ":" + row.problem), std::string::npos) << row.what << ": " << check.out;
      // Each problem is one line of its own, and nothing else is found.
      EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), row.problems) << row.what << ": " << check.out;
    }
  }
  // Usage errors.
  EXPECT_EQ(Tool({"check"}).exit_code, 2);
  // --roots without --publisher exits 2, as a usage error, before any file is checked.
  EXPECT_EQ(Tool({"check", Ini(), "--roots", kPki + "/root.pem"}).exit_code, 2);  // no publisher
  // sign without --cert and --key is a usage error as well.
  EXPECT_EQ(Tool({"sign", Ini()}).exit_code, 2);
}

TEST_F(ParamsToolTest, SignWritesTheSignedKeysAndASignatureThatOpensslAccepts) {
  const std::string setup = m_dir.Join("setup");
  WriteFile(setup, AppendSignature("a setup program", OpensslSign("a setup program", kPki, "good")), 0755);
  WriteFile(Ini(), kClean);
  const std::vector<std::string> roots = Roots();
  std::vector<std::string> with_setup = {"--setup", setup};
  with_setup.insert(with_setup.end(), roots.begin(), roots.end());
  // Signing with --setup and the roots makes the tool verify the setup's appended signature and
  // write its SHA-256.
  const ProcessResult sign = SignAs("good", with_setup);
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  // The summary line repeats what was written, so it is built from the keys read back out of
  // kt.ini after signing.
  EXPECT_EQ(sign.out, Ini() + ": signed with SERIAL 7, EXPIRES " + ReadSigned("EXPIRES") + ", SETUPSHA256 " +
                          ReadSigned("SETUPSHA256") + "; wrote " + Ini() + ".sig\n");
  // 64 hex characters are the 32 bytes of a SHA-256.
  EXPECT_EQ(ReadSigned("SETUPSHA256").size(), 64u);
  const std::string text = ReadFile(Ini());
  // Signing appends [SIGNED] after the text it was given and leaves [PARAM] byte for byte as it
  // was.
  EXPECT_TRUE(text.starts_with(kClean));
  // EXPIRES is written as a UTC time whose year begins with "20", 30 days from the run.
  EXPECT_NE(text.find("[SIGNED]\r\nSERIAL=7\r\nEXPIRES=20"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nSETUPSHA256="), std::string::npos) << text;
  // openssl verifies the detached DER signature over kt.ini's exact bytes against root.pem;
  // "-purpose any" accepts the signer certificate for any purpose.
  const ProcessResult openssl =
      RunProcess({"/usr/bin/openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", Ini() + ".sig", "-content",
                  Ini(), "-CAfile", kPki + "/root.pem", "-purpose", "any", "-out", "/dev/null"},
                 kEnv);
  EXPECT_EQ(openssl.exit_code, 0) << openssl.err;
  std::vector<std::string> check = {"check", Ini(), "--setup", setup};
  for (const std::string& r : Roots()) check.push_back(r);
  // The tool's own check, with the same setup and roots, accepts what it signed.
  const ProcessResult checked = Tool(check);
  EXPECT_EQ(checked.exit_code, 0) << checked.out;

  // Signing again replaces the keys in place, and without --setup keeps no hash of another setup;
  // a serial or expiry the launcher would refuse is not written.
  const ProcessResult again = SignAs("good");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find(", SETUPSHA256 none; wrote"), std::string::npos) << again.out;
  const std::string before = ReadFile(Ini());
  // Two '[' mean one [PARAM] and one [SIGNED], so signing again replaced the section instead of
  // adding a second one.
  EXPECT_EQ(std::count(before.begin(), before.end(), '['), 2) << before;
  // Without --setup, the hash of the earlier setup is dropped rather than kept.
  EXPECT_EQ(before.find("SETUPSHA256"), std::string::npos) << before;
  // Serial 0; 9223372036854775808, one above the largest signed 64-bit value; a past date; and
  // "soon", which is no time, each replace one value in an otherwise valid sign.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--serial", "0"},
                                             {"--serial", "9223372036854775808"},
                                             {"--expires", "2020-01-01T00:00:00Z"},
                                             {"--expires", "soon"}}) {
    std::vector<std::string> args = {
        "sign", Ini(), "--cert", kPki + "/good.pem", "--key", kPki + "/good.key", "--serial", "7", "--expires", "30"};
    // The value after the option named bad[0] is replaced, and the other options keep their good
    // values.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == bad[0]) args[i + 1] = bad[1];
    }
    EXPECT_EQ(Tool(args).exit_code, 1) << bad[0] << " " << bad[1];
    // A refused sign leaves kt.ini exactly as the previous signing left it.
    EXPECT_EQ(ReadFile(Ini()), before) << bad[0] << " " << bad[1];
  }
}

TEST_F(ParamsToolTest, WhatTheLauncherReadsOtherwiseThanTheOperatorMeantIsNamedInItsLine) {
  // A previous file with SERIAL 9 is what --previous compares against in the last row.
  const std::string previous = m_dir.Join("last week.ini");
  WriteFile(previous, std::string(kClean) + "[SIGNED]\r\nSERIAL=9\r\nEXPIRES=2999-01-01T00:00:00Z\r\n");
  const std::string signed_eight = std::string(kClean) + "[SIGNED]\r\nSERIAL=8\r\n";
  struct Row {
    const char* what;
    std::string text;
    std::vector<std::string> options;
    std::vector<std::string> problems;  // each after "<path>:", in the order printed; none: clean
  };
  const Row rows[] = {
      {"quotes, blanks, a comment and lower-case names, as the launcher reads them",
       "; the operator's notes\r\n[ param ]\r\ntitle = \"Korvimbale \"\r\nquorbversion='1,2,0,1'\r\n" + kSetupLine +
           "AUTOSTART=true\r\nAUTOCLOSE=FALSE\r\nAUTORUN=0\r\n[OTHER]\r\nNOTES=the launcher reads no other section\r\n",
       {},
       {}},
      {"a UTF-8 byte-order mark",
       "\xEF\xBB\xBF" + std::string(kClean),
       {},
       {"1: the file begins with a UTF-8 byte-order mark",
        "1: no [PARAM] section that the launcher can find: the byte-order mark hides it"}},
      {"a UTF-8 byte-order mark before a comment",
       "\xEF\xBB\xBF; notes\r\n" + std::string(kClean),
       {},
       {"1: the file begins with a UTF-8 byte-order mark"}},
      {"UTF-16", std::string("\xFF\xFE[\0P\0", 6), {}, {"1: the file is UTF-16"}},
      {"no [PARAM] at all", "[PARM]\r\n" + kSetupLine, {}, {"1: no [PARAM] section: the launcher reads every"}},
      {"no QUORBSETUP",
       "[PARAM]\r\nTITLE=Korvimbale\r\nQUORBVERSION=1,2,0,1\r\n",
       {},
       {"1: no QUORBSETUP in [PARAM]: a player who needs an update gets the URL FALSE"}},
      {"[PARAM] given twice",
       std::string(kClean) + "[PARAM]\r\nQUORBSETUP=https://elsewhere.example/setup.exe\r\n",
       {},
       {"6: [PARAM] is given again: the launcher reads only the one at line 1",
        "7: QUORBSETUP is given again: the launcher uses the one at line 5"}},
      {"a key given twice, in other letter case",
       std::string(kClean) + "quorbsetup=https://elsewhere.example/\r\n",
       {},
       {"6: QUORBSETUP is given again: the launcher uses the one at line 5"}},
      {"a known key before any section",
       "QUORBSETUP=https://download.example/setup.exe\r\n" + std::string(kClean),
       {},
       {"1: QUORBSETUP lies before any section header: the launcher ignores it"}},
      {"a QUORBSETUP without a scheme",
       "[PARAM]\r\nQUORBSETUP=download.example/setup.exe\r\n",
       {},
       {"2: QUORBSETUP \"download.example/setup.exe\" is not an http or https URL"}},
      {"a URL with a blank",
       "[PARAM]\r\nQUORBSETUP=https://download.example/Korvimbale Setup.exe\r\n",
       {},
       {"2: QUORBSETUP \"https://download.example/Korvimbale Setup.exe\" holds a blank or a control character"}},
      {"a URL with a control character",
       "[PARAM]\r\n" + kSetupLine + "SKINURL=https://skin.example/\x01skin\r\n",
       {},
       {"3: SKINURL \"https://skin.example/\x01skin\" holds a blank or a control character"}},
      {"switches that read as off",
       std::string(kClean) + "AUTOSTART=yes\r\nAUTOCLOSE=1\r\nAUTORUN=on\r\n",
       {},
       {"6: AUTOSTART \"yes\" reads as off (0): only TRUE, in any letter case, turns it on",
        "7: AUTOCLOSE \"1\" reads as off (0)", "8: AUTORUN \"on\" reads as off (0)"}},
      {"a value outside ASCII",
       std::string(kClean) + "TITLE2=x\r\nPROVIDER=Kr\xC3\xB6te\r\n",
       {},
       {"6: unknown key TITLE2 in [PARAM]: did you mean TITLE? the launcher ignores it",
        "7: PROVIDER holds characters outside ASCII: the client reads them in the ANSI code page"}},
      {"a typo of QUORBVERSION",
       "[PARAM]\r\n" + kSetupLine + "QUORBVERSON=1,0,0,0\r\n",
       {"--client", QUORB_OLD_CLIENT},
       {"1: no QUORBVERSION: the launcher requires 1,0,0,1, which is above the version of " +
            std::string(QUORB_OLD_CLIENT) + " (1,0,0,0)",
        "3: unknown key QUORBVERSON in [PARAM]: did you mean QUORBVERSION? the launcher ignores it"}},
      {"a typo in [SIGNED]",
       std::string(kClean) + "[SIGNED]\r\nSERAIL=8\r\n",
       {},
       {"7: unknown key SERAIL in [SIGNED]: did you mean SERIAL?"}},
      {"a SERIAL equal to the last one",
       signed_eight,
       {"--last-serial", "8"},
       {"7: SERIAL 8 is not above 8, the last one published"}},
      {"a SERIAL above the last one", signed_eight, {"--last-serial", "7"}, {}},
      {"a SERIAL below the previous file's",
       signed_eight,
       {"--previous", previous},
       {"7: SERIAL 8 is not above 9, the last one published"}},
  };
  for (const Row& row : rows) {
    WriteFile(Ini(), row.text);
    std::vector<std::string> args = {"check", Ini()};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const ProcessResult check = Tool(args);
    if (row.problems.empty()) {
      EXPECT_EQ(check.exit_code, 0) << row.what << ": " << check.out << check.err;
      EXPECT_EQ(check.out, Ini() + ": no problems\n") << row.what;
      continue;
    }
    EXPECT_EQ(check.exit_code, 1) << row.what << ": " << check.err;
    std::vector<std::string> lines;
    // The output is split on '\n', and a last line without one is still taken, so "a\nb" gives two
    // lines.
    for (std::size_t at = 0; at < check.out.size();) {
      const std::size_t end = check.out.find('\n', at);
      lines.push_back(check.out.substr(at, end - at));
      at = end == std::string::npos ? check.out.size() : end + 1;
    }
    // ASSERT, so that lines[i] below exists and no line appears beyond the expected problems.
    ASSERT_EQ(lines.size(), row.problems.size()) << row.what << ": " << check.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // starts_with lets an expected text be only the beginning of the message, as "7: AUTOCLOSE
      // \"1\" reads as off (0)" is.
      EXPECT_TRUE(lines[i].starts_with(Ini() + ":" + row.problems[i])) << row.what << ": " << lines[i];
    }
  }
  // A --last-serial that is no number and a --previous file that does not exist exit 1, while
  // --force, an option check does not take, is a usage error with 2.
  EXPECT_EQ(Tool({"check", Ini(), "--last-serial", "x"}).exit_code, 1);
  EXPECT_EQ(Tool({"check", Ini(), "--previous", m_dir.Join("missing.ini")}).exit_code, 1);
  EXPECT_EQ(Tool({"check", Ini(), "--force"}).exit_code, 2);
}

TEST_F(ParamsToolTest, SignRefusesAFileWithAProblemUnlessForced) {
  const std::string setup = m_dir.Join("setup");
  // This setup has no appended signature, so a check that has roots to go by reports that it does
  // not verify.
  WriteFile(setup, "a setup program without a signature", 0755);
  const std::string with_problem = std::string(kClean) + "AUTOSTART=yes\r\n";
  struct Row {
    const char* what;
    std::string text;
    std::vector<std::string> extra;
    int exit_code;
    std::string said;  // on standard output or error
  };
  // The roots are added so that the setup's signature is checked; without them it goes unchecked,
  // as shown below.
  std::vector<std::string> setup_with_roots = {"--setup", setup};
  for (const std::string& r : Roots()) setup_with_roots.push_back(r);
  const Row rows[] = {
      {"a switch that reads as off", with_problem, {}, 1, "6: AUTOSTART \"yes\" reads as off"},
      {"a serial not above the last one", kClean, {"--last-serial", "7"}, 1, "SERIAL 7 is not above 7"},
      {"a setup that does not verify", kClean, setup_with_roots, 1, "does not verify: no appended signature"},
  };
  for (const Row& row : rows) {
    WriteFile(Ini(), row.text);
    ::unlink((Ini() + ".sig").c_str());
    const ProcessResult sign = SignAs("good", row.extra);
    EXPECT_EQ(sign.exit_code, row.exit_code) << row.what << ": " << sign.out << sign.err;
    EXPECT_NE((sign.out + sign.err).find(row.said), std::string::npos) << row.what << ": " << sign.out << sign.err;
    if (row.exit_code == 1) {
      EXPECT_NE(sign.err.find("was not signed (--force signs it anyway)"), std::string::npos) << row.what;
    }
    // A refused sign changes nothing: kt.ini keeps its text and no kt.ini.sig appears.
    EXPECT_EQ(ReadFile(Ini()), row.text) << row.what << ": kt.ini changed";
    EXPECT_FALSE(FileExists(Ini() + ".sig")) << row.what << ": a signature was written";
  }

  // Without roots to check it by, a setup program is pinned as given, and the tool says that its
  // signature went unchecked.
  WriteFile(Ini(), kClean);
  // With --setup but no roots, the setup's hash is written and signed, and the tool warns on
  // standard error instead of refusing.
  const ProcessResult unchecked = SignAs("good", {"--setup", setup});
  EXPECT_EQ(unchecked.exit_code, 0) << unchecked.out << unchecked.err;
  EXPECT_NE(unchecked.err.find("the setup program's signature was not checked"), std::string::npos) << unchecked.err;
  EXPECT_NE(ReadFile(Ini()).find("SETUPSHA256="), std::string::npos);
  EXPECT_TRUE(FileExists(Ini() + ".sig"));

  // --force signs anyway, and says so.
  WriteFile(Ini(), with_problem);
  // --force signs the file with its one problem, exits 0, and names the count of problems on
  // standard error.
  const ProcessResult forced = SignAs("good", {"--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_NE(forced.err.find("signing " + Ini() + " anyway (--force), with 1 problem(s)"), std::string::npos)
      << forced.err;
  EXPECT_NE(forced.out.find(Ini() + ": signed with SERIAL 7"), std::string::npos) << forced.out;
  EXPECT_TRUE(FileExists(Ini() + ".sig"));
}

}  // namespace
}  // namespace quorb::testing
