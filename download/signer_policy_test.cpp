// The one signer policy, on plain facts: the same table runs on Linux and, under wine, on Windows.
#include "download/signer_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/formats/signature_der.h"

namespace quorb {
namespace {

// The Common Name that the signer certificates carry and that every DecideSigner and
// DecideSignature call expects. The wrong-publisher rows vary its bytes against this exact text.
constexpr char kPublisher[] = "QuorbLauncher Test Publisher";
// Signer() is valid from kSigned - 1000 to kSigned + 1000, the timestamp authority from kSigned -
// 100'000 to kSigned + 100'000, and each Authority() from 0 to 4'000'000'000, so all of them hold
// at this time.
constexpr std::int64_t kSigned = 1'800'000'000;  // inside every certificate's validity below
// The timestamp rows are judged at this time. A token at kNow + kTimestampClockSkew is therefore
// at kSigned + 900, still inside its authority's validity.
constexpr std::int64_t kNow = kSigned + 600;     // a while after signing, the signer still valid

// DER of one element: `tag`, the length, `contents` (short and long lengths).
std::string Der(std::uint8_t tag, const std::string& contents) {
  // The tag byte comes first, then one of three length forms chosen by the size of `contents`.
  std::string out(1, static_cast<char>(tag));
  // Below 0x80 the length is one byte holding the size itself: 5 bytes of contents give the tag,
  // then 0x05.
  if (contents.size() < 0x80) {
    out += static_cast<char>(contents.size());
  } else if (contents.size() < 0x100) {
    // From 0x80 to 0xFF, a 0x81 byte announces one length byte: 200 bytes of contents give the
    // tag, 0x81, 0xC8.
    out += '\x81';
    out += static_cast<char>(contents.size());
  } else {
    // Otherwise 0x82 announces two length bytes, high byte first: 300 bytes give the tag, 0x82,
    // 0x01, 0x2C.
    out += '\x82';
    out += static_cast<char>(contents.size() >> 8);
    out += static_cast<char>(contents.size() & 0xFF);
  }
  return out + contents;
}

const std::string kCommonNameOid = Der(0x06, "\x55\x04\x03");
const std::string kOrganizationOid = Der(0x06, "\x55\x04\x0A");

// A Name of one attribute per RDN: {type, value DER}.
std::string Name(const std::vector<std::pair<std::string, std::string>>& attributes) {
  std::string rdns;
  // Each attribute becomes its own one-element set of a type-and-value sequence. Two attributes
  // therefore give two RDNs, which is how the two-Common-Names and other-attribute rows are built.
  for (const auto& [type, value] : attributes) rdns += Der(0x31, Der(0x30, type + value));
  return Der(0x30, rdns);
}

std::optional<std::vector<std::string>> NamesOf(const std::string& der) {
  // Runs the real reader over the built bytes, so the certificate facts carry what a system's
  // reader would give, including nullopt for a name that does not read.
  return ReadCommonNames({reinterpret_cast<const std::uint8_t*>(der.data()), der.size()});
}

// A signer that passes every DecideSigner rule at kSigned. It has the publisher's name, code
// signing as its one extended usage, a key usage that allows digitalSignature, and a validity of
// 1000 seconds either side.
CertificateFacts Signer() {
  CertificateFacts c;
  c.common_names = NamesOf(Name({{kCommonNameOid, Der(0x0C, kPublisher)}}));
  c.has_extended_key_usage = true;
  c.extended_key_usages = {kCodeSigningUsage};
  c.has_key_usage = true;
  c.allows_digital_signature = true;
  c.not_before = kSigned - 1000;
  c.not_after = kSigned + 1000;
  return c;
}

// An authority certificate with a key usage but no extended key usage, valid over the whole range
// the tests use; it serves both as root and as intermediate.
CertificateFacts Authority(const char* name) {
  CertificateFacts c;
  c.common_names = NamesOf(Name({{kCommonNameOid, Der(0x0C, name)}}));
  c.is_authority = true;
  c.has_key_usage = true;
  c.not_before = 0;
  c.not_after = 4'000'000'000;
  return c;
}

// The signer directly under a root that counts as given; each row of the signer table starts from
// this and changes one thing.
ChainFacts GoodChain() {
  ChainFacts chain;
  chain.ends_at_given_root = true;
  chain.certificates = {Signer(), Authority("Quorb Test Root")};
  return chain;
}

ChainFacts Intermediated() {
  ChainFacts chain = GoodChain();
  // Puts the intermediate between signer and root, so index 1 becomes the intermediate and the
  // root moves to the end.
  chain.certificates.insert(chain.certificates.begin() + 1, Authority("Quorb Test Intermediate"));
  return chain;
}

TEST(SignerPolicyTest, OnlyThePublishersCodeSigningCertificateUnderAGivenRootIsValid) {
  struct Case {
    const char* what;
    std::function<void(ChainFacts&)> change;
    SignatureCheck expected;
  };
  // Builds a change that swaps only the signer's Common Names for what the reader makes of
  // `name_der`. A name that does not read becomes nullopt there, which DecideSigner answers with
  // kWrongPublisher.
  const auto signer_name = [](const std::string& name_der) {
    return [name_der](ChainFacts& c) { c.certificates[0].common_names = NamesOf(name_der); };
  };
  const Case cases[] = {
      {"the publisher's code-signing certificate", [](ChainFacts&) {}, SignatureCheck::kValid},
      {"through an intermediate", [](ChainFacts& c) { c = Intermediated(); }, SignatureCheck::kValid},
      {"an intermediate that allows any usage",
       [](ChainFacts& c) {
         c = Intermediated();
         // The intermediate names any usage, and that is enough above the signer; the same usage
         // on the signer itself is refused further down.
         c.certificates[1].has_extended_key_usage = true;
         c.certificates[1].extended_key_usages = {kAnyExtendedKeyUsage};
       },
       SignatureCheck::kValid},
      {"no key usage at all", [](ChainFacts& c) { c.certificates[0].has_key_usage = false; }, SignatureCheck::kValid},
      {"a name that is a PrintableString", signer_name(Name({{kCommonNameOid, Der(0x13, kPublisher)}})),
       SignatureCheck::kValid},
      {"a name that is a BMPString",
       signer_name(Name({{kCommonNameOid, Der(0x1E,
                                              [] {
                                                // Two bytes per character, a zero byte before each
                                                // of the publisher's bytes, so the reader must turn
                                                // the wide form back into the same text.
                                                std::string s;
                                                for (const char ch : std::string(kPublisher))
                                                  s += std::string(1, '\0') + ch;
                                                return s;
                                              }())}})),
       SignatureCheck::kValid},
      {"another attribute beside the name",
       signer_name(Name({{kOrganizationOid, Der(0x0C, "Quorb")}, {kCommonNameOid, Der(0x0C, kPublisher)}})),
       SignatureCheck::kValid},
      // The refused certificates of the signature tests on both systems.
      {"a root not given", [](ChainFacts& c) { c.ends_at_given_root = false; }, SignatureCheck::kUntrusted},
      {"no chain at all", [](ChainFacts& c) { c.certificates.clear(); }, SignatureCheck::kUntrusted},
      {"expired", [](ChainFacts& c) { c.certificates[0].not_after = kSigned - 1; }, SignatureCheck::kUntrusted},
      {"not yet valid", [](ChainFacts& c) { c.certificates[0].not_before = kSigned + 1; }, SignatureCheck::kUntrusted},
      {"an expired root", [](ChainFacts& c) { c.certificates[1].not_after = kSigned - 1; }, SignatureCheck::kUntrusted},
      {"revoked", [](ChainFacts& c) { c.revoked = true; }, SignatureCheck::kUntrusted},
      {"no extended key usage", [](ChainFacts& c) { c.certificates[0].has_extended_key_usage = false; },
       SignatureCheck::kNotCodeSigning},
      {"e-mail protection only", [](ChainFacts& c) { c.certificates[0].extended_key_usages = {"1.3.6.1.5.5.7.3.4"}; },
       SignatureCheck::kNotCodeSigning},
      {"any usage, but not code signing, on the signer",
       [](ChainFacts& c) { c.certificates[0].extended_key_usages = {kAnyExtendedKeyUsage}; },
       SignatureCheck::kNotCodeSigning},
      {"an extended key usage that does not read",
       [](ChainFacts& c) { c.certificates[0].extended_key_usage_unreadable = true; }, SignatureCheck::kNotCodeSigning},
      {"a signer that is an authority", [](ChainFacts& c) { c.certificates[0].is_authority = true; },
       SignatureCheck::kNotCodeSigning},
      {"a key usage without digitalSignature (keyAgreement)",
       [](ChainFacts& c) { c.certificates[0].allows_digital_signature = false; }, SignatureCheck::kNotCodeSigning},
      {"under an intermediate limited to serverAuth",
       [](ChainFacts& c) {
         c = Intermediated();
         c.certificates[1].has_extended_key_usage = true;
         c.certificates[1].extended_key_usages = {"1.3.6.1.5.5.7.3.1"};
       },
       SignatureCheck::kNotCodeSigning},
      {"another Common Name", signer_name(Name({{kCommonNameOid, Der(0x0C, "Someone Else")}})),
       SignatureCheck::kWrongPublisher},
      {"the publisher's name, a NUL and more",
       signer_name(Name({{kCommonNameOid, Der(0x0C, std::string(kPublisher) + std::string(1, '\0') + "x")}})),
       SignatureCheck::kWrongPublisher},
      {"the publisher's name and a NUL",
       signer_name(Name({{kCommonNameOid, Der(0x0C, std::string(kPublisher) + std::string(1, '\0'))}})),
       SignatureCheck::kWrongPublisher},
      {"the publisher's name with a space more",
       signer_name(Name({{kCommonNameOid, Der(0x0C, std::string(kPublisher) + " ")}})),
       SignatureCheck::kWrongPublisher},
      {"the publisher's name in other case",
       signer_name(Name({{kCommonNameOid, Der(0x0C, "quorblauncher test publisher")}})),
       SignatureCheck::kWrongPublisher},
      {"two Common Names, the publisher's first",
       signer_name(Name({{kCommonNameOid, Der(0x0C, kPublisher)}, {kCommonNameOid, Der(0x0C, "x")}})),
       SignatureCheck::kWrongPublisher},
      {"no Common Name", signer_name(Name({{kOrganizationOid, Der(0x0C, kPublisher)}})),
       SignatureCheck::kWrongPublisher},
      {"a Common Name that is not valid UTF-8",
       signer_name(Name({{kCommonNameOid, Der(0x0C, std::string(kPublisher) + "\xC0\x80")}})),
       SignatureCheck::kWrongPublisher},
      {"a subject that does not read", signer_name("\x30\x05\x31\x03"), SignatureCheck::kWrongPublisher},
  };
  // Each row starts from a fresh GoodChain(), so no change leaks into the next row; the index and
  // description identify a failing row.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ChainFacts chain = GoodChain();
    cases[i].change(chain);
    // Judged at kSigned, where every certificate of GoodChain() is valid, so only the row's change
    // decides the result.
    EXPECT_EQ(DecideSigner(chain, kPublisher, kSigned), cases[i].expected) << i << ": " << cases[i].what;
  }
}

TEST(SignerPolicyTest, CommonNamesKeepEveryByte) {
  struct Case {
    std::string name_der;
    std::optional<std::vector<std::string>> expected;
  };
  // The NUL byte is kept, and other string types come back as UTF-8. An empty Name gives an empty
  // list rather than nullopt. Trailing bytes, text that does not convert, a type that is not text,
  // and empty input all give nullopt.
  const Case cases[] = {
      {Name({{kCommonNameOid, Der(0x0C, std::string("a\0b", 3))}}), std::vector<std::string>{std::string("a\0b", 3)}},
      {Name({{kCommonNameOid, Der(0x14, "\xE9")}}), std::vector<std::string>{"\xC3\xA9"}},  // Teletex, as Latin-1
      {Name({{kCommonNameOid, Der(0x1C, std::string("\0\x01\xF6\x00", 4))}}),
       std::vector<std::string>{"\xF0\x9F\x98\x80"}},
      {Name({{kCommonNameOid, Der(0x1E, "\xD8\x00")}}), std::nullopt},  // a lone surrogate
      {Name({{kCommonNameOid, Der(0x13, "\xE9")}}), std::nullopt},      // not printable
      {Name({{kCommonNameOid, Der(0x04, "x")}}), std::nullopt},         // not text
      {Name({}), std::vector<std::string>{}},
      {Name({}) + std::string(1, '\0'), std::nullopt},  // bytes after the name
      {"", std::nullopt},
  };
  // Compares whole optionals, so an empty list and nullopt never pass for each other.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(NamesOf(cases[i].name_der), cases[i].expected) << i;
}

// A token that counts at kNow: every flag set, its time at kSigned, and an authority chain whose
// leaf is a renamed Signer(), limited to time stamping alone with the extension marked critical.
TimestampFacts GoodTimestamp() {
  TimestampFacts t;
  t.found = true;
  t.token_signature_holds = true;
  t.imprint_matches = true;
  t.names_authority = true;
  t.time = kSigned;
  // Starting from Signer() keeps its key usage and the presence of its extended usage; only the
  // name, usages, criticality and validity are replaced.
  CertificateFacts authority = Signer();
  authority.common_names = NamesOf(Name({{kCommonNameOid, Der(0x0C, "Quorb Test TSA")}}));
  authority.extended_key_usage_critical = true;
  authority.extended_key_usages = {kTimeStampingUsage};
  // The wider validity keeps the authority valid at every token time the rows move to, so each row
  // fails only for the reason it names.
  authority.not_before = kSigned - 100'000;
  authority.not_after = kSigned + 100'000;
  t.authority.ends_at_given_root = true;
  t.authority.certificates = {authority, Authority("Quorb TSA Root")};
  return t;
}

// The authority under an intermediate of the timestamp root, whose extended key usages are
// `usages` (none: no such extension).
std::function<void(TimestampFacts&)> UnderIntermediate(std::vector<std::string> usages) {
  // Captures `usages` by value, since the returned change runs after this call has returned.
  return [usages](TimestampFacts& t) {
    CertificateFacts intermediate = Authority("Quorb TSA Intermediate");
    // An empty list means no extension at all, not an extension naming nothing.
    intermediate.has_extended_key_usage = !usages.empty();
    intermediate.extended_key_usages = usages;
    // Inserted at index 1, between the authority and the root.
    t.authority.certificates.insert(t.authority.certificates.begin() + 1, intermediate);
  };
}

TEST(SignerPolicyTest, ATimestampCountsOnlyFromAnAuthorityForTimeStampingAlone) {
  struct Case {
    const char* what;
    std::function<void(TimestampFacts&)> change;
    bool counts;
  };
  const Case cases[] = {
      {"a token of a time-stamping authority under a timestamp root", [](TimestampFacts&) {}, true},
      {"no token", [](TimestampFacts& t) { t.found = false; }, false},
      {"a token whose signature does not hold", [](TimestampFacts& t) { t.token_signature_holds = false; }, false},
      {"a token over other bytes", [](TimestampFacts& t) { t.imprint_matches = false; }, false},
      {"an authority under another root", [](TimestampFacts& t) { t.authority.ends_at_given_root = false; }, false},
      {"an authority without any usage",
       [](TimestampFacts& t) { t.authority.certificates[0].has_extended_key_usage = false; }, false},
      {"an authority for code signing",
       [](TimestampFacts& t) { t.authority.certificates[0].extended_key_usages = {kCodeSigningUsage}; }, false},
      {"an authority for time stamping and more",
       [](TimestampFacts& t) {
         t.authority.certificates[0].extended_key_usages = {kTimeStampingUsage, kCodeSigningUsage};
       },
       false},
      {"time stamping, not critical",
       [](TimestampFacts& t) { t.authority.certificates[0].extended_key_usage_critical = false; }, false},
      {"an authority that was not yet valid at its token's time",
       [](TimestampFacts& t) { t.authority.certificates[0].not_before = t.time + 1; }, false},
      {"an authority that had expired at its token's time",
       [](TimestampFacts& t) { t.authority.certificates[0].not_after = t.time - 1; }, false},
      {"a revoked authority", [](TimestampFacts& t) { t.authority.revoked = true; }, false},
      {"a token that does not name its authority's certificate", [](TimestampFacts& t) { t.names_authority = false; },
       false},
      // The machine's clock and the authority's may differ by five minutes, and no more.
      {"a token from five minutes ahead", [](TimestampFacts& t) { t.time = kNow + kTimestampClockSkew; }, true},
      {"a token from five minutes and a second ahead",
       [](TimestampFacts& t) { t.time = kNow + kTimestampClockSkew + 1; }, false},
      {"a token from next year, its authority valid then",
       [](TimestampFacts& t) {
         t.time = kNow + 365 * 24 * 3600;
         // Keeps the authority valid at that time, so the clock skew alone refuses the token.
         t.authority.certificates[0].not_after = t.time + 1;
       },
       false},
      {"under an intermediate without usages", UnderIntermediate({}), true},
      {"under an intermediate for time stamping", UnderIntermediate({kTimeStampingUsage}), true},
      {"under an intermediate for time stamping and code signing",
       UnderIntermediate({kCodeSigningUsage, kTimeStampingUsage}), true},
      {"under an intermediate limited to serverAuth", UnderIntermediate({"1.3.6.1.5.5.7.3.1"}), false},
      // Any usage is not time stamping: the authority's chain must say so, as the authority does.
      {"under an intermediate for any usage", UnderIntermediate({kAnyExtendedKeyUsage}), false},
      {"under an intermediate whose usages do not read",
       [](TimestampFacts& t) {
         // Builds the time-stamping intermediate first, so the unreadable flag alone stands
         // between it and a counting token.
         UnderIntermediate({kTimeStampingUsage})(t);
         t.authority.certificates[1].extended_key_usage_unreadable = true;
       },
       false},
      {"under a root limited to serverAuth",
       [](TimestampFacts& t) {
         // back() is the root, which has no extended key usage in GoodTimestamp().
         t.authority.certificates.back().has_extended_key_usage = true;
         t.authority.certificates.back().extended_key_usages = {"1.3.6.1.5.5.7.3.1"};
       },
       false},
  };
  // The expected value is the token's own time after the row's change, so rows that move the time
  // check that the moved time is the one returned.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    TimestampFacts timestamp = GoodTimestamp();
    cases[i].change(timestamp);
    EXPECT_EQ(CountedTimestamp(timestamp, kNow),
              cases[i].counts ? std::optional<std::int64_t>(timestamp.time) : std::nullopt)
        << i << ": " << cases[i].what;
  }
}

TEST(SignerPolicyTest, ACountedTimestampIsTheTimeTheSignerIsCheckedAt) {
  // The signer's validity ended 4000 seconds before this, so the signer passes only when checked
  // at a counted token's time.
  const std::int64_t expired_now = kSigned + 5000;  // the signer's certificate ended at kSigned + 1000
  struct Case {
    const char* what;
    std::function<void(CodeSignatureFacts&)> change;
    SignatureCheck expected;
    bool stamped;
  };
  // Traced: a token at kSigned + 2000 counts, since it is inside its authority's validity and not
  // after expired_now + 300, so stamped_at is set. The signer ended at kSigned + 1000, though, so
  // the verdict is kUntrusted. The last row's token is a year ahead and past the skew, so it does
  // not count and the signer is checked at expired_now, before its moved not_before.
  const Case cases[] = {
      {"stamped while valid", [](CodeSignatureFacts&) {}, SignatureCheck::kValid, true},
      {"unstamped", [](CodeSignatureFacts& f) { f.timestamp = {}; }, SignatureCheck::kUntrusted, false},
      {"stamped by a token that does not count", [](CodeSignatureFacts& f) { f.timestamp.imprint_matches = false; },
       SignatureCheck::kUntrusted, false},
      {"stamped after the signer expired", [](CodeSignatureFacts& f) { f.timestamp.time = kSigned + 2000; },
       SignatureCheck::kUntrusted, true},
      {"stamped before the signer was valid", [](CodeSignatureFacts& f) { f.timestamp.time = kSigned - 2000; },
       SignatureCheck::kUntrusted, true},
      {"stamped, but another publisher",
       [](CodeSignatureFacts& f) { f.signer.certificates[0].common_names = std::vector<std::string>{"Someone Else"}; },
       SignatureCheck::kWrongPublisher, true},
      {"stamped, but refused by its reader", [](CodeSignatureFacts& f) { f.refused = SignatureCheck::kBadSignature; },
       SignatureCheck::kBadSignature, false},
      // A signer valid only from next year, and a token that says it is next year.
      {"stamped ahead, inside a signer's validity that has not begun",
       [](CodeSignatureFacts& f) {
         f.timestamp.time = kSigned + 365 * 24 * 3600;
         f.timestamp.authority.certificates[0].not_after = f.timestamp.time + 1;
         f.signer.certificates[0].not_before = f.timestamp.time - 1;
         f.signer.certificates[0].not_after = f.timestamp.time + 1000;
       },
       SignatureCheck::kUntrusted, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each row starts from the good chain and a counting token before its change.
    CodeSignatureFacts facts;
    facts.signer = GoodChain();
    facts.timestamp = GoodTimestamp();
    cases[i].change(facts);
    // Every row is decided at expired_now, so a signer without a counted token is always out of
    // date.
    const SignatureVerdict verdict = DecideSignature(facts, kPublisher, expired_now);
    EXPECT_EQ(verdict.check, cases[i].expected) << i << ": " << cases[i].what;
    EXPECT_EQ(verdict.stamped_at.has_value(), cases[i].stamped) << i << ": " << cases[i].what;
  }
  // Without a token the signer is checked at the given time, here kSigned inside its validity, so
  // it is valid with no timestamp at all.
  CodeSignatureFacts unstamped;
  unstamped.signer = GoodChain();
  EXPECT_EQ(DecideSignature(unstamped, kPublisher, kSigned).check, SignatureCheck::kValid) << "unstamped, valid now";
}

TEST(SignerPolicyTest, TheTokensContentReadsItsImprintAndTime) {
  // The identifier named sha256 carries a NULL parameter and the one named sha1 carries none;
  // imprint_is_sha256 must tell them apart.
  const std::string sha256 = Der(0x30, Der(0x06, "\x60\x86\x48\x01\x65\x03\x04\x02\x01") + Der(0x05, ""));
  const std::string sha1 = Der(0x30, Der(0x06, "\x2B\x0E\x03\x02\x1A"));
  // Token content in order: a version (1 unless given), an object identifier, the imprint as an
  // algorithm plus 32 bytes of 'h', an integer, the given time text, and one element after it.
  const auto tst_info = [](const std::string& algorithm, const std::string& time, const std::string& version = "\x01") {
    return Der(0x30, Der(0x02, version) + Der(0x06, "\x2A\x03\x04") +
                         Der(0x30, algorithm + Der(0x04, std::string(32, 'h'))) + Der(0x02, "\x05") + Der(0x18, time) +
                         Der(0x01, "\xFF"));
  };
  struct Case {
    std::string der;
    bool reads;
    bool sha256;
    std::int64_t time;
  };
  // A fraction of a second is read and dropped, so ".25" gives the same whole second. 29 February
  // reads only in a leap year. A time without its Z, with an empty fraction or without seconds
  // does not read, nor does another version, a cut copy or nothing.
  const Case cases[] = {
      {tst_info(sha256, "20261217101500Z"), true, true, SecondsSinceEpoch(2026, 12, 17, 10, 15, 0)},
      {tst_info(sha256, "20261217101500.25Z"), true, true, SecondsSinceEpoch(2026, 12, 17, 10, 15, 0)},
      {tst_info(sha1, "19700101000000Z"), true, false, 0},
      {tst_info(sha256, "20240229235959Z"), true, true, SecondsSinceEpoch(2024, 2, 29, 23, 59, 59)},
      {tst_info(sha256, "20250229000000Z"), false, false, 0},  // no such day
      {tst_info(sha256, "20261217101500"), false, false, 0},   // not UTC
      {tst_info(sha256, "20261217101500.Z"), false, false, 0},
      {tst_info(sha256, "202612171015Z"), false, false, 0},
      {tst_info(sha256, "20261217101500Z", "\x02"), false, false, 0},
      {tst_info(sha256, "20261217101500Z").substr(0, 20), false, false, 0},
      {"", false, false, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto info =
        ReadTimestampInfo({reinterpret_cast<const std::uint8_t*>(cases[i].der.data()), cases[i].der.size()});
    // ASSERT stops the test on a mismatch, so the field checks below never run on a value that
    // should not exist.
    ASSERT_EQ(info.has_value(), cases[i].reads) << i;
    if (!info) continue;
    EXPECT_EQ(info->imprint_is_sha256, cases[i].sha256) << i;
    EXPECT_EQ(info->imprint, std::vector<std::uint8_t>(32, 'h')) << i;
    EXPECT_EQ(info->time, cases[i].time) << i;
  }
  EXPECT_EQ(SecondsSinceEpoch(1970, 1, 1, 0, 0, 0), 0);
  // Worked: 10957 days from 1970 to 2000-01-01 give 946684800, and January's 31 plus February's 29
  // days of 2000 add 5184000, giving 951868800.
  EXPECT_EQ(SecondsSinceEpoch(2000, 3, 1, 0, 0, 0), 951868800);
}

TEST(SignerPolicyTest, TheEssAttributeReadsItsFirstCertificateIdentifier) {
  // An algorithm identifier of the given object identifier bytes, with an empty NULL parameter
  // when asked.
  const auto algorithm = [](const char* oid_contents, bool null_parameters = false) {
    return Der(0x30, Der(0x06, oid_contents) + (null_parameters ? Der(0x05, "") : ""));
  };
  const std::string sha256 = algorithm("\x60\x86\x48\x01\x65\x03\x04\x02\x01");
  const std::string sha384 = algorithm("\x60\x86\x48\x01\x65\x03\x04\x02\x02", true);
  const std::string sha1 = algorithm("\x2B\x0E\x03\x02\x1A");
  // An issuer-and-serial element that the reader must accept after the hash; its name is empty and
  // its serial is the integer 1.
  const std::string issuer_serial = Der(0x30, Der(0x30, Der(0xA4, Name({}))) + Der(0x02, "\x01"));
  // Wraps each identifier in its own sequence, puts all of them in one sequence, and puts that in
  // the outer sequence with `after` appended inside it.
  const auto attribute = [](const std::vector<std::string>& ids, const std::string& after = "") {
    std::string certs;
    for (const std::string& id : ids) certs += Der(0x30, id);
    return Der(0x30, Der(0x30, certs) + after);
  };
  // Hash bytes of 'h' of the given length, so a read hash compares against a vector of that
  // length.
  const auto hash = [](std::size_t size) { return Der(0x04, std::string(size, 'h')); };
  struct Case {
    const char* what;
    std::string der;
    bool version2;
    std::optional<CertificateHash> expected;  // the hash, of its length, is read when there is one
    std::size_t size = 0;
  };
  // Version 1 takes a 20-byte hash with no algorithm named. Version 2 defaults to SHA-256 when
  // none is named and refuses a named SHA-1. Only the first identifier is read, and the hash
  // length must fit its algorithm.
  const Case cases[] = {
      {"version 1, SHA-1", attribute({hash(20)}), false, CertificateHash::kSha1, 20},
      {"version 1, with the issuer and serial", attribute({hash(20) + issuer_serial}), false, CertificateHash::kSha1,
       20},
      {"version 1, more identifiers and policies", attribute({hash(20), hash(20)}, Der(0x30, "")), false,
       CertificateHash::kSha1, 20},
      {"version 2, SHA-256 by default", attribute({hash(32)}), true, CertificateHash::kSha256, 32},
      {"version 2, SHA-256 named", attribute({sha256 + hash(32) + issuer_serial}), true, CertificateHash::kSha256, 32},
      {"version 2, SHA-384 with NULL parameters", attribute({sha384 + hash(48)}), true, CertificateHash::kSha384, 48},
      {"version 1, a hash of another length", attribute({hash(32)}), false, std::nullopt},
      {"version 1, an algorithm named", attribute({sha1 + hash(20)}), false, std::nullopt},
      {"version 2, SHA-1 named", attribute({sha1 + hash(20)}), true, std::nullopt},
      {"version 2, a hash shorter than SHA-256's", attribute({hash(31)}), true, std::nullopt},
      {"no identifier", attribute({}), true, std::nullopt},
      {"an identifier without a hash", attribute({issuer_serial}), true, std::nullopt},
      {"bytes after the issuer and serial", attribute({hash(32) + issuer_serial + hash(1)}), true, std::nullopt},
      {"bytes after the value", attribute({hash(32)}) + std::string(1, '\0'), true, std::nullopt},
      {"cut short", attribute({hash(32)}).substr(0, 20), true, std::nullopt},
      {"nothing", "", true, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto id = ReadSigningCertificate(
        {reinterpret_cast<const std::uint8_t*>(cases[i].der.data()), cases[i].der.size()}, cases[i].version2);
    // A row with no expected algorithm must not read at all; its size stays 0 and is never used.
    ASSERT_EQ(id.has_value(), cases[i].expected.has_value()) << i << ": " << cases[i].what;
    if (!id) continue;
    EXPECT_EQ(id->algorithm, *cases[i].expected) << i << ": " << cases[i].what;
    // Every hash is made of 'h' bytes, so a match also shows that exactly the right number of
    // bytes was taken.
    EXPECT_EQ(id->hash, std::vector<std::uint8_t>(cases[i].size, 'h')) << i << ": " << cases[i].what;
  }
}

}  // namespace
}  // namespace quorb
