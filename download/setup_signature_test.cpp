/*
 * Exercises the appended-signature check from end to end with files signed by the test PKI's
 * openssl helpers: whole files through VerifySetupSignature, the trailer reader and writer on
 * their own, and SetupSignatureStream fed in many piece sizes. The stream cases compare against
 * known outcomes and the file's own SHA-256, with and without ExpectSize, across Reset and after
 * Finish. Content sizes and split points are picked around what the stream holds back and its
 * ring, so the held bytes lie in one piece in some files and wrap in others.
 */
#include "download/setup_signature.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/build_settings.h"
#include "tests/support/files.h"
#include "tests/support/signing.h"

namespace quorb {
namespace {

using testing::AppendSignature;
using testing::OpensslSign;

// Directory of the test PKI: root.pem, other-root.pem and the intermediates are read from here,
// and OpensslSign takes it to find the named signer.
const std::string kPki = QUORB_TEST_PKI;

// Writes each case to a real file in a temporary directory, so VerifySetupSignature sees what a
// downloaded program would.
class SetupSignatureTest : public ::testing::Test {
 protected:
  SignatureCheck Check(const std::string& file_content, const std::string& roots_pem) {
    const std::string path = m_dir.Join("KorvimbaleSetup.exe");
    // Mode 0700 makes the file executable, as a setup program on disk would be.
    testing::WriteFile(path, file_content, 0700);
    const auto file = OpenedFile::OpenProgram(path.c_str());
    EXPECT_TRUE(file.has_value());
    // A file that could not be opened counts as kUnreadable, so a failed write fails this case
    // instead of matching another outcome.
    if (!file) return SignatureCheck::kUnreadable;
    return VerifySetupSignature(*file, QUORB_TEST_PUBLISHER, roots_pem);
  }

  testing::ScopedTempDir m_dir;
};

// One table runs through every outcome SignatureCheck can give for a whole file, then checks the
// roots argument on its own.
TEST_F(SetupSignatureTest, OnlyTheExpectedPublishersCodeSignatureOverTheContentVerifies) {
  const std::string content =
      "\x7F"
      "ELF pretend setup program " +
      std::string(100000, 'x');
  // One good signature is reused for the tampered variants below, so each differs from the valid
  // file in exactly one place.
  const std::string good = OpensslSign(content, kPki, "good");
  const std::string roots = testing::ReadFile(kPki + "/root.pem");
  std::string changed_byte = AppendSignature(content, good);
  // Byte 5000 lies well inside the 100000-byte content, so only the hash can notice it.
  changed_byte[5000] ^= 1;
  std::string cut_trailer = AppendSignature(content, good);
  // Dropping the last byte shifts the magic off the file's end, so no trailer is found at all.
  cut_trailer.resize(cut_trailer.size() - 1);
  std::string bad_info = AppendSignature(content, good);
  // The info is the 12 bytes before the 28-byte magic; size - 28 - 10 is its third byte, the id
  // type.
  bad_info[bad_info.size() - 28 - 10] = 1;  // id type 1 instead of 2
  std::string long_length = AppendSignature(content, good);
  // size - 28 - 4 is the high byte of the big-endian length; 0x7F there makes it far larger than
  // both the file and kMaxSignatureSize.
  long_length[long_length.size() - 28 - 4] = 0x7F;  // signature longer than the file

  struct Case {
    const char* what;
    std::string file;
    SignatureCheck expected;
  };
  // Trailer faults give kNoSignature, bytes that are not a usable CMS give kMalformed, a chain
  // that cannot be built gives kUntrusted, and the certificate's name and usages decide the rest.
  const Case cases[] = {
      {"signed by the publisher", AppendSignature(content, good), SignatureCheck::kValid},
      {"through an intermediate",
       AppendSignature(content, OpensslSign(content, kPki, "via-intermediate", kPki + "/intermediate.pem")),
       SignatureCheck::kValid},
      {"empty content", AppendSignature("", OpensslSign("", kPki, "good")), SignatureCheck::kValid},
      {"unsigned", content, SignatureCheck::kNoSignature},
      {"an HTML error page", "<html><body>404 Not Found</body></html>", SignatureCheck::kNoSignature},
      {"empty file", "", SignatureCheck::kNoSignature},
      {"another Common Name", AppendSignature(content, OpensslSign(content, kPki, "wrong-cn")),
       SignatureCheck::kWrongPublisher},
      {"the publisher's name, a NUL and more", AppendSignature(content, OpensslSign(content, kPki, "nul-cn")),
       SignatureCheck::kWrongPublisher},
      {"no extended key usage", AppendSignature(content, OpensslSign(content, kPki, "no-eku")),
       SignatureCheck::kNotCodeSigning},
      {"e-mail protection only", AppendSignature(content, OpensslSign(content, kPki, "email-eku")),
       SignatureCheck::kNotCodeSigning},
      {"a root not compiled in", AppendSignature(content, OpensslSign(content, kPki, "other-root-signer")),
       SignatureCheck::kUntrusted},
      {"expired", AppendSignature(content, OpensslSign(content, kPki, "expired")), SignatureCheck::kUntrusted},
      {"intermediate left out", AppendSignature(content, OpensslSign(content, kPki, "via-intermediate")),
       SignatureCheck::kUntrusted},
      {"a changed byte of content", changed_byte, SignatureCheck::kBadSignature},
      {"a valid signature of other content", AppendSignature(content, OpensslSign(content + "!", kPki, "good")),
       SignatureCheck::kBadSignature},
      {"content with a byte more", AppendSignature(content + "!", good), SignatureCheck::kBadSignature},
      {"a cut trailer", cut_trailer, SignatureCheck::kNoSignature},
      {"unknown id type", bad_info, SignatureCheck::kNoSignature},
      {"length beyond the file", long_length, SignatureCheck::kNoSignature},
      {"signature bytes that are not CMS", AppendSignature(content, std::string(300, '\x30')),
       SignatureCheck::kMalformed},
      {"no signed attributes", AppendSignature(content, OpensslSign(content, kPki, "good", "", {"-noattr"})),
       SignatureCheck::kMalformed},
      {"SHA-1", AppendSignature(content, OpensslSign(content, kPki, "good", "", {"-md", "sha1"})),
       SignatureCheck::kMalformed},
      // Certificates that must not vouch for code, under the right root and name.
      {"a signer that is an authority", AppendSignature(content, OpensslSign(content, kPki, "ca-signer")),
       SignatureCheck::kNotCodeSigning},
      {"a signer whose key usage is keyAgreement only",
       AppendSignature(content, OpensslSign(content, kPki, "key-agreement")), SignatureCheck::kNotCodeSigning},
      {"under an intermediate limited to serverAuth",
       AppendSignature(content,
                       OpensslSign(content, kPki, "via-server-intermediate", kPki + "/server-intermediate.pem")),
       SignatureCheck::kNotCodeSigning},
      {"a content type other than id-data",
       AppendSignature(content, OpensslSign(content, kPki, "good", "", {"-econtent_type", "1.2.3.4"})),
       SignatureCheck::kMalformed},
  };
  // The case name is streamed into each failure so a broken row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(Check(c.file, roots), c.expected) << c.what;

  // An empty root list and a foreign root both refuse a signature that is otherwise good, so trust
  // comes only from the roots passed in.
  EXPECT_EQ(Check(AppendSignature(content, good), ""), SignatureCheck::kUntrusted) << "no roots at all";
  EXPECT_EQ(Check(AppendSignature(content, good), testing::ReadFile(kPki + "/other-root.pem")),
            SignatureCheck::kUntrusted)
      << "only another root";
}

// Round trip of the trailer: sizes from 1 up to the largest allowed, each with 100 bytes of
// content before the signature.
TEST(SignatureTrailerTest, WhatIsWrittenReadsBack) {
  for (const std::uint32_t size : {1u, 0x1234u, kMaxSignatureSize}) {
    const auto trailer = MakeSignatureTrailer(size);
    // file_size = size + 100 + 40 bytes of trailer, so a correct parse gives content_size 100
    // back.
    const auto parsed = ParseSignatureTrailer(size + 100 + kSignatureTrailerSize, trailer);
    ASSERT_TRUE(parsed.has_value()) << size;
    EXPECT_EQ(parsed->signature_size, size);
    EXPECT_EQ(parsed->content_size, 100u);
  }
  // The writer's bytes are the layout the openssl-signed files of these tests carry.
  const std::string der(300, '\x30');
  // AppendSignature builds the trailer itself; its bytes after the 300-byte signature must match
  // MakeSignatureTrailer's output.
  const std::string by_hand = AppendSignature("", der);
  const auto trailer = MakeSignatureTrailer(300);
  EXPECT_EQ(by_hand.substr(300), std::string(trailer.begin(), trailer.end()));
}

// Ties the build to the test PKI: the compiled-in trust anchors accept the "good" signer, and the
// compiled publisher name is the test publisher's.
TEST_F(SetupSignatureTest, TheBuildsOwnRootsAreTheTestRoot) {
  const std::string content = "setup";
  EXPECT_EQ(Check(AppendSignature(content, OpensslSign(content, kPki, "good")), quorb_trust_anchors_pem),
            SignatureCheck::kValid);
  EXPECT_STREQ(kSetupPublisher, QUORB_TEST_PUBLISHER);
}

// The stream must decide exactly as the whole-file check does, however the bytes are split and
// whether or not the size was announced.
TEST_F(SetupSignatureTest, AStreamInAnyPiecesChecksTheSameAsTheFile) {
  // Larger than what the stream holds back, so the window moves several times.
  const std::string content = testing::Junk(5 << 20, 3);
  const std::string signed_file = AppendSignature(content, OpensslSign(content, kPki, "good"));
  std::string changed = signed_file;
  // content.size() - 10 is among the last bytes of content, which sit just before the signature
  // and so among those held back until Finish.
  changed[content.size() - 10] ^= 1;  // inside the bytes the stream holds back
  const std::string roots = testing::ReadFile(kPki + "/root.pem");
  struct Case {
    const char* what;
    const std::string* file;
    std::size_t piece;
    bool announce_size;
    SignatureCheck expected;
  };
  const Case cases[] = {
      {"one byte at a time at the end", &signed_file, 1, false, SignatureCheck::kValid},
      {"odd pieces", &signed_file, 7777, false, SignatureCheck::kValid},
      {"pieces larger than the window", &signed_file, 3 << 20, false, SignatureCheck::kValid},
      {"announced size", &signed_file, 512 * 1024, true, SignatureCheck::kValid},
      {"a changed byte near the end", &changed, 512 * 1024, true, SignatureCheck::kBadSignature},
  };
  for (const Case& c : cases) {
    SetupSignatureStream stream;
    if (c.announce_size) stream.ExpectSize(c.file->size());
    // The one-byte case feeds the bulk in large pieces to keep the test quick.
    std::size_t at = 0;
    // Everything but the last 5000 bytes goes in at once, then the tail one byte at a time, which
    // covers the end with one-byte pieces without five million calls.
    if (c.piece == 1) {
      ASSERT_TRUE(stream.Append(c.file->data(), c.file->size() - 5000));
      at = c.file->size() - 5000;
    }
    for (; at < c.file->size(); at += c.piece) {
      ASSERT_TRUE(stream.Append(c.file->data() + at, std::min(c.piece, c.file->size() - at)));
    }
    EXPECT_EQ(stream.size(), c.file->size()) << c.what;
    EXPECT_EQ(stream.Finish(QUORB_TEST_PUBLISHER, roots), c.expected) << c.what;
    // What a valid signature covers: the program without it.
    EXPECT_EQ(stream.signed_size(), c.expected == SignatureCheck::kValid ? content.size() : 0) << c.what;
  }

  // A body shorter than it announced: what arrived is still checked as a whole file, or refused
  // when its signature may have been hashed as content.
  struct Announced {
    std::size_t extra;
    bool valid;
  };
  // ExpectSize overstates the length; 4096 extra bytes still leave the real signature and trailer
  // among the bytes held back, while 3 MiB extra moves that held region past the real end and the
  // stream must refuse.
  for (const Announced& a : {Announced{4096, true}, Announced{3 << 20, false}}) {
    SetupSignatureStream short_body;
    // Announcing a larger size lets the stream hash early bytes as content; Finish must not trust
    // that guess once fewer bytes arrived.
    short_body.ExpectSize(signed_file.size() + a.extra);
    ASSERT_TRUE(short_body.Append(signed_file.data(), signed_file.size()));
    EXPECT_EQ(short_body.Finish(QUORB_TEST_PUBLISHER, roots) == SignatureCheck::kValid, a.valid) << a.extra;
    EXPECT_EQ(short_body.signed_size(), a.valid ? content.size() : 0) << a.extra;
  }

  // Starting again forgets what came before.
  SetupSignatureStream restarted;
  // A 13-byte page stands for a redirect body taken before the real download; after Reset, its
  // bytes must not be part of the hash.
  ASSERT_TRUE(restarted.Append("redirect page", 13));
  restarted.Reset();
  ASSERT_TRUE(restarted.Append(signed_file.data(), signed_file.size()));
  EXPECT_EQ(restarted.Finish(QUORB_TEST_PUBLISHER, roots), SignatureCheck::kValid);
  EXPECT_EQ(restarted.signed_size(), content.size());
}

// Feeds `file` to `stream` in pieces of `piece` bytes through one buffer of the caller's, which
// is overwritten the moment Append returns, as a download's receive buffer is: a stream that kept
// a pointer to it instead of its bytes would hash the overwriting junk.
void FeedThroughReusedBuffer(SetupSignatureStream& stream, const std::string& file, std::size_t piece) {
  // A single scratch buffer is refilled for every piece, the way a receive buffer is.
  std::vector<char> scratch(piece);
  for (std::size_t at = 0; at < file.size(); at += piece) {
    const std::size_t count = std::min(piece, file.size() - at);
    std::memcpy(scratch.data(), file.data() + at, count);
    ASSERT_TRUE(stream.Append(scratch.data(), count)) << at;
    // Overwrites the piece with a value that changes with the offset, so a hash that read this
    // buffer late would differ from the file's.
    std::memset(scratch.data(), 0x5A ^ static_cast<int>(at), count);
  }
}

// Large files and piece sizes up to 3 MiB push work onto the hashing thread, where a stream that
// kept the caller's pointer would hash overwritten bytes.
TEST_F(SetupSignatureTest, TheCallersBufferIsFreeAgainWhenAppendReturns) {
  const std::string content = testing::Junk(6 << 20, 5);
  const std::string signed_file = AppendSignature(content, OpensslSign(content, kPki, "good"));
  const std::string roots = testing::ReadFile(kPki + "/root.pem");
  struct Case {
    std::size_t piece;
    bool announce_size;
  };
  // The (2 << 20) + 1 piece is one byte over 2 MiB, so pieces do not line up with round sizes
  // inside the stream.
  const Case cases[] = {
      {4096, false}, {4096, true}, {16384, true}, {256 << 10, false}, {(2 << 20) + 1, true}, {3 << 20, false},
  };
  for (const Case& c : cases) {
    SetupSignatureStream stream;
    if (c.announce_size) stream.ExpectSize(signed_file.size());
    FeedThroughReusedBuffer(stream, signed_file, c.piece);
    EXPECT_EQ(stream.Finish(QUORB_TEST_PUBLISHER, roots), SignatureCheck::kValid)
        << c.piece << (c.announce_size ? " announced" : "");
  }
}

// Content from 900 KiB to 7 MiB puts the end of the file at many positions within the ring, once
// or twice around it.
TEST_F(SetupSignatureTest, WhereverTheEndFallsTheHeldBytesAreTheFilesEnd) {
  // Content sizes around one and two times what the stream holds (a little over 3 MiB), so that
  // the bytes held back at the end lie in one piece in some files and wrap around in others.
  const std::string roots = testing::ReadFile(kPki + "/root.pem");
  for (const std::size_t content_size :
       {std::size_t{900} << 10, std::size_t{1536} << 10, std::size_t{2} << 20, std::size_t{2560} << 10,
        std::size_t{3} << 20, std::size_t{3584} << 10, std::size_t{4} << 20, std::size_t{4608} << 10,
        std::size_t{6} << 20, std::size_t{6656} << 10, std::size_t{7} << 20}) {
    // The seed is the size in KiB, so each size gets different junk.
    const std::string content = testing::Junk(content_size, static_cast<unsigned>(content_size >> 10));
    const std::string signed_file = AppendSignature(content, OpensslSign(content, kPki, "good"));
    std::string changed_last = signed_file;
    changed_last[content.size() - 1] ^= 1;
    std::string changed_first = signed_file;
    // The first byte is hashed long before Finish, on the stream's own thread for the larger
    // sizes, so this checks that early hashing reaches the result too.
    changed_first[0] ^= 1;
    struct Case {
      const char* what;
      const std::string* file;
      bool announce_size;
      SignatureCheck expected;
    };
    const Case cases[] = {
        {"signed", &signed_file, false, SignatureCheck::kValid},
        {"signed, announced", &signed_file, true, SignatureCheck::kValid},
        {"last content byte changed", &changed_last, false, SignatureCheck::kBadSignature},
        {"last content byte changed, announced", &changed_last, true, SignatureCheck::kBadSignature},
        {"first byte changed, announced", &changed_first, true, SignatureCheck::kBadSignature},
    };
    for (const Case& c : cases) {
      SetupSignatureStream stream;
      if (c.announce_size) stream.ExpectSize(c.file->size());
      FeedThroughReusedBuffer(stream, *c.file, 100000);
      EXPECT_EQ(stream.Finish(QUORB_TEST_PUBLISHER, roots), c.expected) << c.what << " at " << content_size;
    }
  }
}

// Builds files whose size places a multiple of the ring's size at chosen offsets within the
// held-back end, so the held bytes are joined across the ring's edge at each of them.
TEST_F(SetupSignatureTest, HeldBytesThatWrapAroundTheRingAreJoinedWhereverTheySplit) {
  // A large stream's ring holds what it holds back and 2 MiB more. The held-back end of a file
  // wraps around the ring when a multiple of the ring's size falls inside it: here one byte after
  // its start, inside the trailer, and one byte before its end.
  constexpr std::size_t kHeld = kMaxSignatureSize + kSignatureTrailerSize;
  // kHeld = 1048576 + 40 = 1048616 bytes; kRing = kHeld + 2097152 = 3145768 bytes.
  constexpr std::size_t kRing = kHeld + (2u << 20);
  const std::string roots = testing::ReadFile(kPki + "/root.pem");
  // kRing + kHeld - 1: held bytes start at kRing - 1, wrapping one byte after their start; kRing +
  // 20: the wrap falls 20 bytes before the end, inside the 40-byte trailer; kRing + 1: it falls
  // one byte before the end.
  for (const std::size_t file_size : {kRing + kHeld - 1, kRing + kSignatureTrailerSize / 2, kRing + 1}) {
    // An ECDSA signature's length varies by a byte or two: sign until the file has the size.
    std::string signed_file;
    // Starts with a guess 2000 bytes short of the target, since the signature's length is only
    // known after signing.
    std::size_t content_size = file_size - 2000;
    for (int attempt = 0; attempt < 20 && signed_file.size() != file_size; ++attempt) {
      const std::string content = testing::Junk(content_size, 11);
      const std::string signature = OpensslSign(content, kPki, "good");
      // Recomputes the content size from the signature just made; the file is kept only when the
      // content signed already had that size, so the next try signs content of the corrected
      // length.
      content_size = file_size - signature.size() - kSignatureTrailerSize;
      if (content.size() == content_size) signed_file = AppendSignature(content, signature);
    }
    ASSERT_EQ(signed_file.size(), file_size);
    std::string changed_last = signed_file;
    // The last content byte is held back in every one of these files, at a different place
    // relative to the wrap.
    changed_last[content_size - 1] ^= 1;
    for (const bool announce_size : {false, true}) {
      for (const auto& [file, expected] :
           {std::pair{&signed_file, SignatureCheck::kValid}, std::pair{&changed_last, SignatureCheck::kBadSignature}}) {
        SetupSignatureStream stream;
        if (announce_size) stream.ExpectSize(file->size());
        FeedThroughReusedBuffer(stream, *file, 100000);
        EXPECT_EQ(stream.Finish(QUORB_TEST_PUBLISHER, roots), expected)
            << file_size - kRing << " bytes past the ring" << (announce_size ? ", announced" : "");
      }
    }
  }
}

// Reset must drop bytes still queued or being hashed, for bodies small and large, announced or
// not, so the next file's hash starts clean.
TEST_F(SetupSignatureTest, ResetDropsWhatTheAbandonedFileStillHadQueued) {
  const std::string content = testing::Junk(3 << 20, 7);
  const std::string signed_file = AppendSignature(content, OpensslSign(content, kPki, "good"));
  const std::string roots = testing::ReadFile(kPki + "/root.pem");
  // The abandoned body is a redirect's page, or a cut transfer that starts again; in the large
  // cases its hash is still running when Reset comes.
  const std::string junk = testing::Junk(9 << 20, 8);
  struct Case {
    const char* what;
    const std::string* body;
    std::size_t abandoned_after;
    std::uint64_t announced;  // 0: none
  };
  const Case cases[] = {
      {"a small page", &junk, 500, 0},
      {"a large body, size unknown", &junk, junk.size(), 0},
      {"a large body of announced size", &junk, junk.size(), 64ull << 20},
      {"the same file, cut short", &signed_file, signed_file.size() / 2, signed_file.size()},
  };
  for (const Case& c : cases) {
    SetupSignatureStream stream;
    // 64 MiB is announced for a 9 MiB body, so the stream hashes that body straight away and is
    // still working when Reset comes.
    if (c.announced != 0) stream.ExpectSize(c.announced);
    ASSERT_TRUE(stream.Append(c.body->data(), c.abandoned_after)) << c.what;
    stream.Reset();
    EXPECT_EQ(stream.size(), 0u) << c.what;
    // ExpectSize is allowed again after Reset, as before a first Append.
    stream.ExpectSize(signed_file.size());
    FeedThroughReusedBuffer(stream, signed_file, 1 << 20);
    EXPECT_EQ(stream.Finish(QUORB_TEST_PUBLISHER, roots), SignatureCheck::kValid) << c.what;
  }
  // A stream dropped with its hash still running ends without waiting for, or touching, more.
  for (int i = 0; i < 3; ++i) {
    // Each stream goes out of scope right after a 9 MiB Append with 64 MiB announced; the
    // destructor must end it without the rest ever arriving.
    SetupSignatureStream dropped;
    dropped.ExpectSize(64ull << 20);
    ASSERT_TRUE(dropped.Append(junk.data(), junk.size()));
  }
}

// After Finish the stream is used up: a later Append returns false and a second Finish gives
// kUnreadable, for a small file and a 3 MiB one.
TEST_F(SetupSignatureTest, AFinishedStreamTakesNothingMoreAndVerifiesNothingMore) {
  const std::string roots = testing::ReadFile(kPki + "/root.pem");
  for (const std::size_t content_size : {std::size_t{1000}, std::size_t{3} << 20}) {
    const std::string content = testing::Junk(content_size, 9);
    const std::string signed_file = AppendSignature(content, OpensslSign(content, kPki, "good"));
    SetupSignatureStream stream;
    ASSERT_TRUE(stream.Append(signed_file.data(), signed_file.size()));
    ASSERT_EQ(stream.Finish(QUORB_TEST_PUBLISHER, roots), SignatureCheck::kValid) << content_size;
    // Refused even though the same stream just said kValid.
    EXPECT_FALSE(stream.Append(signed_file.data(), 10)) << content_size;
    EXPECT_EQ(stream.Finish(QUORB_TEST_PUBLISHER, roots), SignatureCheck::kUnreadable) << content_size;
  }
}

// Builds the trailer by hand to test ParseSignatureTrailer's bounds on the length alone.
TEST(SignatureTrailerTest, EveryLengthIsCheckedAgainstTheFile) {
  auto tail = [](std::uint32_t length) {
    // The 8 info bytes with id type 2, followed by the big-endian length, then the 28-byte magic.
    std::string t = std::string("\0\0\2\0\0\0\0\0", 8);
    for (int shift = 24; shift >= 0; shift -= 8) t += static_cast<char>(length >> shift);
    return t + "~Module signature appended~\n";
  };
  auto parse = [](std::uint64_t size, const std::string& t) {
    return ParseSignatureTrailer(size, {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
  };
  struct Case {
    std::uint64_t file_size;
    std::uint32_t length;
    bool ok;
  };
  // With the 40-byte trailer: 140 = 100 + 40 leaves empty content, 139 is a byte short, a zero
  // length is refused even when it fits, and lengths above kMaxSignatureSize are refused whatever
  // the file size.
  const Case cases[] = {
      {140, 100, true},
      {141, 100, true},
      {139, 100, false},
      {40, 0, false},
      {40, 1, false},
      {41, 1, true},
      {1ull << 40, kMaxSignatureSize, true},
      {1ull << 40, kMaxSignatureSize + 1, false},
      {1ull << 40, 0xFFFFFFFFu, false},
  };
  // The file size and length are streamed together so a failing row shows both.
  for (const Case& c : cases) {
    const auto trailer = parse(c.file_size, tail(c.length));
    EXPECT_EQ(trailer.has_value(), c.ok) << c.file_size << "/" << c.length;
    if (trailer) {
      // A parse that succeeds must account for every byte: content, signature and trailer add up
      // to the file's size.
      EXPECT_EQ(trailer->content_size + trailer->signature_size + kSignatureTrailerSize, c.file_size);
    }
  }
  // A 39-byte tail is refused rather than read out of bounds.
  EXPECT_FALSE(parse(140, tail(100).substr(1)).has_value());  // a short tail
}

// whole_sha256 must equal the SHA-256 of the entire file, trailer and signature included, for
// every buffering path the stream takes.
TEST_F(SetupSignatureTest, AVerifiedStreamKnowsTheWholeFilesDigestSignatureIncluded) {
  // Sizes that stay in the small buffer, that fill the ring, and that wrap around it, each fed in
  // pieces of the download's size and with or without the length announced.
  struct Case {
    std::size_t content_size;
    bool announced;
  };
  const Case cases[] = {{1000, false}, {1000, true}, {5u << 20, false}, {5u << 20, true}, {9u << 20, true}};
  for (const Case& c : cases) {
    std::string content(c.content_size, '\0');
    // A deterministic, non-repeating fill, so a block hashed twice or skipped changes the digest.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4093);
    const std::string file = AppendSignature(content, OpensslSign(content, kPki, "good"));
    SetupSignatureStream stream;
    if (c.announced) stream.ExpectSize(file.size());
    for (std::size_t at = 0; at < file.size(); at += 1u << 20) {
      ASSERT_TRUE(stream.Append(file.data() + at, std::min<std::size_t>(1u << 20, file.size() - at)));
    }
    ASSERT_EQ(stream.Finish(QUORB_TEST_PUBLISHER, quorb_trust_anchors_pem), SignatureCheck::kValid) << c.content_size;
    std::array<std::uint8_t, 32> expected{};
    unsigned int size = 0;
    // The expected digest is computed by OpenSSL in one pass over the whole file.
    ASSERT_EQ(EVP_Digest(file.data(), file.size(), expected.data(), &size, EVP_sha256(), nullptr), 1);
    ASSERT_TRUE(stream.whole_sha256().has_value()) << c.content_size;
    EXPECT_EQ(*stream.whole_sha256(), expected) << c.content_size << (c.announced ? " announced" : "");
  }
  // A stream whose signature does not hold has no digest to offer.
  SetupSignatureStream refused;
  // Signed by a certificate with another Common Name, so Finish refuses it and no digest may be
  // offered.
  const std::string other = AppendSignature("content", OpensslSign("content", kPki, "wrong-cn"));
  ASSERT_TRUE(refused.Append(other.data(), other.size()));
  EXPECT_NE(refused.Finish(QUORB_TEST_PUBLISHER, quorb_trust_anchors_pem), SignatureCheck::kValid);
  EXPECT_FALSE(refused.whole_sha256().has_value());
}

}  // namespace
}  // namespace quorb
