// A cut setup download, continued by the next run: the real executable against a loopback server
// that honours Range and If-Range with a strong ETag, as file servers do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher_fixture.h"
#include "tests/support/messages.h"
#include "tests/support/signing.h"

namespace quorb::testing {
namespace {

const std::string kDialogLine = DialogLine("Korvimbale Player");
constexpr char kEtag[] = "\"setup-v1\"";

class ResumeTest : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    ServeParams("[PARAM]\nTITLE=Korvimbale Player\nQUORBVERSION=1,2,0,1\nQUORBSETUP=" + SetupUrl() + "\n");
    RegisterClient(m_dir.Join("no client"));
  }

  // A shell installer that copies the recording client into place, with `padding` bytes after its
  // `exit` (never read) so that a cut leaves megabytes behind, signed by `signer`.
  std::string PaddedSetup(const std::string& signer, std::size_t padding) {
    const std::string script =
        "#!/bin/sh\nset -e\n"
        "folder=\"$QUORB_PREFIX/Program Files/Korvimbale Updated\"\n"
        "mkdir -p \"$folder\"\n"
        "cp '" +
        std::string(QUORB_RECORDING_CLIENT) +
        "' \"$folder/korvimbale client\"\n"
        "printf 'REGEDIT4\\r\\n\\r\\n[HKEY_LOCAL_MACHINE\\\\Software\\\\Ardenvolke\\\\Korvimbale]\\r\\n"
        "\"EXEPATH\"=\"%s\"\\r\\n' \"$folder/korvimbale client\" > \"$QUORB_PREFIX/system.reg\"\n"
        "echo ran > \"$QUORB_TEST_RECORD_DIR/setup-ran\"\n"
        "exit 0\n";
    std::string content = script;
    for (std::size_t i = 0; i < padding; ++i) content += static_cast<char>('a' + (i * 7919) % 26);
    return AppendSignature(content, OpensslSign(content, QUORB_TEST_PKI, signer));
  }

  [[nodiscard]] std::string KeptFile() const { return m_home + "/.cache/quorb/KorvimbaleSetup.partial"; }
  [[nodiscard]] std::string KeptRecord() const { return m_home + "/.cache/quorb/KorvimbaleSetup.partial.ini"; }
  // The update folders anywhere below the test's folder (the kept bytes are not one).
  std::vector<std::string> UpdateFolders() { return FindBelow(m_dir.path(), {"KorvimbaleUpdate"}); }
};

HttpResponse Answer(const std::string& body, HttpResponse::Mode mode, std::size_t cut,
                    std::vector<std::pair<std::string, std::string>> headers, bool ranges = true) {
  HttpResponse response;
  response.body = body;
  response.mode = mode;
  response.hold_after = cut;
  response.headers = std::move(headers);
  response.ranges = ranges;
  return response;
}

TEST_F(ResumeTest, ACutDownloadIsContinuedByTheNextRunOnlyWhenTheServerSendsTheRestOfThatFile) {
  const std::string good = PaddedSetup("good", 4 * 1024 * 1024);
  const std::string refused = PaddedSetup("wrong-cn", 4 * 1024 * 1024);
  const std::size_t cut = good.size() * 6 / 10;
  using Mode = HttpResponse::Mode;
  const std::vector<std::pair<std::string, std::string>> etag = {{"ETag", kEtag}};
  constexpr char kModified[] = "Wed, 16 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* what;
    HttpResponse first;    // the run that is cut
    bool kept;             // whether its bytes wait for the next run
    std::string if_range;  // what the next run sends with its Range
    HttpResponse second;
    bool second_updates;         // the next run's setup runs
    std::uint64_t second_bytes;  // the body bytes the server sends it (kNotCounted: not looked at)
  };
  // A refused answer is hung up on: how much of it got through is not the point.
  constexpr std::uint64_t kNotCounted = UINT64_MAX;
  HttpResponse from_start = Answer(good, Mode::kComplete, 0, etag);
  from_start.range_from_start = true;
  const Case cases[] = {
      {"cut at 60%, resumed", Answer(good, Mode::kCutAfter, cut, etag), true, kEtag,
       Answer(good, Mode::kComplete, 0, etag), true, good.size() - cut},
      {"Last-Modified as the validator", Answer(good, Mode::kCutAfter, cut, {{"Last-Modified", kModified}}), true,
       kModified, Answer(good, Mode::kComplete, 0, {{"Last-Modified", kModified}}), true, good.size() - cut},
      {"a changed ETag: a full download", Answer(good, Mode::kCutAfter, cut, etag), true, kEtag,
       Answer(good, Mode::kComplete, 0, {{"ETag", "\"setup-v2\""}}), true, good.size()},
      {"a server that ignores Range: a full download", Answer(good, Mode::kCutAfter, cut, etag), true, kEtag,
       Answer(good, Mode::kComplete, 0, etag, false), true, good.size()},
      {"a 206 that starts elsewhere is never spliced", Answer(good, Mode::kCutAfter, cut, etag), true, kEtag,
       from_start, false, kNotCounted},
      {"a refused signature keeps nothing", Answer(refused, Mode::kCutAfter, cut, etag), true, kEtag,
       Answer(refused, Mode::kComplete, 0, etag), false, refused.size() - cut},
      {"a weak ETag is no validator", Answer(good, Mode::kCutAfter, cut, {{"ETag", "W/\"weak\""}}), false, "",
       Answer(good, Mode::kComplete, 0, etag), true, good.size()},
      {"less than a megabyte is not kept", Answer(good, Mode::kCutAfter, 512 * 1024, etag), false, "",
       Answer(good, Mode::kComplete, 0, etag), true, good.size()},
      {"a stall keeps what arrived", Answer(good, Mode::kHoldAfter, cut, etag), true, kEtag,
       Answer(good, Mode::kComplete, 0, etag), true, good.size() - cut},
  };
  for (const Case& c : cases) {
    ClearRecords();
    ::unlink((m_prefix + "/system.reg").c_str());
    ::unlink((m_records + "/setup-ran").c_str());
    m_server->Route(kSetupPath, c.first);
    const ProcessResult first = RunLauncher();
    EXPECT_EQ(first.err, kDialogLine + kUpdateFailedLine) << c.what;
    EXPECT_EQ(UpdateFolders(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(FileExists(KeptFile()), c.kept) << c.what;
    const std::size_t kept_bytes = c.kept ? ReadFile(KeptFile()).size() : 0;
    if (c.kept) {
      EXPECT_EQ(kept_bytes, c.first.hold_after) << c.what << ": every byte that arrived is kept";
    }

    const std::size_t requests_before = m_server->RangeRequests().size();
    const std::uint64_t sent_before = m_server->BodyBytesSent(kSetupPath);
    m_server->Route(kSetupPath, c.second);
    const ProcessResult second = RunLauncher();
    const std::vector<RangeRequest> ranges = m_server->RangeRequests();
    ASSERT_GT(ranges.size(), requests_before) << c.what;
    const RangeRequest expected =
        c.kept ? RangeRequest{"bytes=" + std::to_string(kept_bytes) + "-", c.if_range} : RangeRequest{};
    EXPECT_EQ(ranges.back(), expected) << c.what << ": " << ranges.back().range << " / " << ranges.back().if_range;
    if (c.second_bytes != kNotCounted) {
      EXPECT_EQ(m_server->BodyBytesSent(kSetupPath) - sent_before, c.second_bytes) << c.what;
    }
    EXPECT_EQ(FileExists(m_records + "/setup-ran"), c.second_updates) << c.what;
    if (c.second_updates) {
      EXPECT_EQ(second.err, kDialogLine) << c.what;
      EXPECT_EQ(Records("start", 1).size(), 1u) << c.what;
    } else {
      EXPECT_EQ(second.err, kDialogLine + kUpdateFailedLine) << c.what;
    }
    EXPECT_EQ(UpdateFolders(), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(FileExists(KeptFile())) << c.what << ": nothing is kept after a whole download";
    EXPECT_FALSE(FileExists(KeptRecord())) << c.what;
  }
}

TEST_F(ResumeTest, KeptBytesOfAnotherUrlOrOlderThanAWeekAreDropped) {
  const std::string good = PaddedSetup("good", 3 * 1024 * 1024);
  const std::size_t cut = good.size() / 2;
  const std::vector<std::pair<std::string, std::string>> etag = {{"ETag", kEtag}};
  struct Case {
    const char* what;
    const char* key;
    std::string value;
  };
  const Case cases[] = {
      {"another URL", "URL", SetupUrl() + "?other"},
      {"kept eight days ago", "SAVED", "1"},
      {"fewer bytes than recorded", "KEPT", std::to_string(cut + 1)},
  };
  for (const Case& c : cases) {
    ::unlink((m_prefix + "/system.reg").c_str());
    m_server->Route(kSetupPath, Answer(good, HttpResponse::Mode::kCutAfter, cut, etag));
    (void)RunLauncher();
    ASSERT_TRUE(FileExists(KeptRecord())) << c.what;
    const std::string record = ReadFile(KeptRecord());
    const std::size_t at = record.find(std::string(c.key) + "=");
    ASSERT_NE(at, std::string::npos) << c.what;
    const std::size_t end = record.find("\r\n", at);
    WriteFile(KeptRecord(), record.substr(0, at) + c.key + "=" + c.value + record.substr(end), 0600);
    m_server->Route(kSetupPath, Answer(good, HttpResponse::Mode::kComplete, 0, etag));
    const std::uint64_t sent_before = m_server->BodyBytesSent(kSetupPath);
    const ProcessResult run = RunLauncher();
    EXPECT_EQ(run.err, kDialogLine) << c.what;
    EXPECT_EQ(m_server->RangeRequests().back(), RangeRequest{}) << c.what;
    EXPECT_EQ(m_server->BodyBytesSent(kSetupPath) - sent_before, good.size()) << c.what;
    EXPECT_FALSE(FileExists(KeptFile())) << c.what;
  }
}

// Kept bytes or a record that are also another file of the user's (a second hard link) are
// dropped, not continued: the rest of the download would be written into that file as well.
TEST_F(ResumeTest, AKeptFileWithASecondLinkIsDroppedAndTheOtherFileStaysAsItWas) {
  const std::string good = PaddedSetup("good", 3 * 1024 * 1024);
  const std::size_t cut = good.size() / 2;
  const std::vector<std::pair<std::string, std::string>> etag = {{"ETag", kEtag}};
  struct Case {
    const char* what;
    std::string linked;  // the kept name that another file of the user's shares
  };
  const Case cases[] = {{"the kept bytes", KeptFile()}, {"the record", KeptRecord()}};
  for (const Case& c : cases) {
    ::unlink((m_prefix + "/system.reg").c_str());
    m_server->Route(kSetupPath, Answer(good, HttpResponse::Mode::kCutAfter, cut, etag));
    (void)RunLauncher();
    ASSERT_TRUE(FileExists(c.linked)) << c.what;
    const std::string other = m_home + "/other file";
    ::unlink(other.c_str());
    ASSERT_EQ(::link(c.linked.c_str(), other.c_str()), 0) << c.what;
    const std::string other_before = ReadFile(other);
    m_server->Route(kSetupPath, Answer(good, HttpResponse::Mode::kComplete, 0, etag));
    const std::uint64_t sent_before = m_server->BodyBytesSent(kSetupPath);
    const ProcessResult run = RunLauncher();
    EXPECT_EQ(run.err, kDialogLine) << c.what;
    EXPECT_EQ(m_server->RangeRequests().back(), RangeRequest{}) << c.what << ": continued";
    EXPECT_EQ(m_server->BodyBytesSent(kSetupPath) - sent_before, good.size()) << c.what;
    EXPECT_TRUE(ReadFile(other) == other_before) << c.what << ": the other file changed";
    EXPECT_FALSE(FileExists(KeptFile())) << c.what;
    EXPECT_FALSE(FileExists(KeptRecord())) << c.what;
    EXPECT_EQ(UpdateFolders(), std::vector<std::string>{}) << c.what;
  }
}

// The signature covers the whole file whatever run brought its bytes: kept bytes changed between
// the runs (their size, times and record as they were) make the resumed file one the publisher
// never signed, and it never runs. And kept bytes live only in a folder of this user's alone: in
// a cache folder that others may write in, sticky or not, nothing is kept.
TEST_F(ResumeTest, ChangedKeptBytesNeverRunAndASharedCacheFolderKeepsNothing) {
  const std::string good = PaddedSetup("good", 3 * 1024 * 1024);
  const std::size_t cut = good.size() / 2;
  const std::vector<std::pair<std::string, std::string>> etag = {{"ETag", kEtag}};
  m_server->Route(kSetupPath, Answer(good, HttpResponse::Mode::kCutAfter, cut, etag));
  (void)RunLauncher();
  ASSERT_TRUE(FileExists(KeptFile()));
  struct stat before {};
  ASSERT_EQ(::stat(KeptFile().c_str(), &before), 0);
  {
    // One byte of the script's text, rewritten in place.
    std::fstream kept(KeptFile(), std::ios::in | std::ios::out | std::ios::binary);
    kept.seekp(12);
    kept.write("X", 1);
    ASSERT_TRUE(kept.good());
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, KeptFile().c_str(), times, 0), 0);
  m_server->Route(kSetupPath, Answer(good, HttpResponse::Mode::kComplete, 0, etag));
  const std::uint64_t sent_before = m_server->BodyBytesSent(kSetupPath);
  const ProcessResult resumed = RunLauncher();
  EXPECT_EQ(m_server->RangeRequests().back().range, "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(m_server->BodyBytesSent(kSetupPath) - sent_before, good.size() - cut);
  EXPECT_EQ(resumed.err, kDialogLine + kUpdateFailedLine);
  EXPECT_FALSE(FileExists(m_records + "/setup-ran")) << "a setup whose bytes were changed ran";
  EXPECT_FALSE(FileExists(KeptFile()));
  EXPECT_EQ(UpdateFolders(), std::vector<std::string>{});

  // A cache folder that others may write in.
  const std::string folder = m_home + "/.cache/quorb";
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  m_server->Route(kSetupPath, Answer(good, HttpResponse::Mode::kCutAfter, cut, etag));
  (void)RunLauncher();
  EXPECT_FALSE(FileExists(KeptFile())) << "kept in a folder others may write in";
  EXPECT_FALSE(FileExists(KeptRecord()));
  EXPECT_EQ(UpdateFolders(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorb::testing
