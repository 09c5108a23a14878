#include "params/accepted_serial.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/record_file.h"
#include "tests/support/files.h"

namespace quorb {
namespace {

using testing::ReadFile;
using testing::WriteFile;

constexpr std::chrono::milliseconds kNoWait{0};

class AcceptedSerialTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::string Record() const { return m_dir.Join("ParamSerial.ini"); }
  // What stands beside the record once it has been written: the record and its lock, and no
  // temporary file left over.
  [[nodiscard]] std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  testing::ScopedTempDir m_dir;
};

std::string RecordText(std::uint64_t serial) { return "[SIGNED]\r\nSERIAL=" + std::to_string(serial) + "\r\n"; }

TEST_F(AcceptedSerialTest, TheRecordOnlyEverGoesUpAndAnUnreadableOneIsNeverWritten) {
  // None yet: the first record is made whole, for this user alone.
  EXPECT_EQ(ReadAcceptedSerial(Record().c_str()).state, SerialRecordState::kNone);
  const SerialUpdate first = RecordAcceptedSerial(Record().c_str(), 5);
  EXPECT_EQ(first.outcome, SerialRecording::kRecorded);
  EXPECT_EQ(first.recorded, 5u);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(Record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  const AcceptedSerial five = ReadAcceptedSerial(Record().c_str());
  EXPECT_EQ(five.state, SerialRecordState::kRead);
  EXPECT_EQ(five.serial, 5u);

  // The same serial is accepted and leaves it as it is; a lower one is below the record; a higher
  // one raises it.
  const std::string at_five = ReadFile(Record());
  EXPECT_EQ(RecordAcceptedSerial(Record().c_str(), 5).outcome, SerialRecording::kRecorded);
  const SerialUpdate lower = RecordAcceptedSerial(Record().c_str(), 3);
  EXPECT_EQ(lower.outcome, SerialRecording::kBelowRecord);
  EXPECT_EQ(lower.recorded, 5u);
  EXPECT_EQ(ReadFile(Record()), at_five);
  EXPECT_EQ(RecordAcceptedSerial(Record().c_str(), 9).outcome, SerialRecording::kRecorded);
  EXPECT_EQ(ReadAcceptedSerial(Record().c_str()).serial, 9u);

  // One that does not read is never written over, whatever serial comes.
  WriteFile(Record(), "[SIGNED]\r\nSERIAL=ten\r\n", 0600);
  EXPECT_EQ(RecordAcceptedSerial(Record().c_str(), 11).outcome, SerialRecording::kUnreadable);
  EXPECT_EQ(ReadFile(Record()), "[SIGNED]\r\nSERIAL=ten\r\n");

  // A record that appeared after it was found missing is read again, and a file below it refused.
  std::filesystem::remove(Record());
  EXPECT_EQ(ReadAcceptedSerial(Record().c_str()).state, SerialRecordState::kNone);
  WriteFile(Record(), RecordText(20), 0600);
  const SerialUpdate behind = RecordAcceptedSerial(Record().c_str(), 11);
  EXPECT_EQ(behind.outcome, SerialRecording::kBelowRecord);
  EXPECT_EQ(behind.recorded, 20u);
  EXPECT_EQ(ReadAcceptedSerial(Record().c_str()).serial, 20u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"ParamSerial.ini", "ParamSerial.ini.lock"}));
}

// Two launchers that accept different files at once, whichever comes first: the record ends at the
// higher serial every time, and the lower one is either recorded before it or refused after it.
TEST_F(AcceptedSerialTest, TwoLaunchersRecordingAtOnceLeaveTheHigherSerial) {
  struct Case {
    std::uint64_t before;  // 0: no record
    std::uint64_t first;
    std::uint64_t second;
  };
  const Case cases[] = {
      {7, 8, 10}, {7, 10, 8}, {0, 3, 4}, {0, 4, 3}, {7, 9, 9}, {7, 7, 12}, {100, 1, 101},
  };
  constexpr int kRounds = 60;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(::testing::Message() << "before " << c.before << ", " << c.first << " and " << c.second
                                        << " at once, round " << round);
      std::filesystem::remove(Record());
      if (c.before != 0) WriteFile(Record(), RecordText(c.before), 0600);
      std::atomic<int> ready{0};
      SerialUpdate updates[2];
      const std::uint64_t serials[2] = {c.first, c.second};
      auto launcher = [&](int which) {
        // Both start at the same moment, so that their reads and writes interleave.
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        updates[which] = RecordAcceptedSerial(Record().c_str(), serials[which]);
      };
      std::thread a(launcher, 0);
      std::thread b(launcher, 1);
      a.join();
      b.join();
      const std::uint64_t highest = std::max({c.before, c.first, c.second});
      const AcceptedSerial after = ReadAcceptedSerial(Record().c_str());
      ASSERT_EQ(after.state, SerialRecordState::kRead);
      ASSERT_EQ(after.serial, highest);
      for (int which = 0; which < 2; ++which) {
        if (serials[which] == highest) {
          EXPECT_EQ(updates[which].outcome, SerialRecording::kRecorded) << serials[which];
        } else if (updates[which].outcome != SerialRecording::kRecorded) {
          EXPECT_EQ(updates[which].outcome, SerialRecording::kBelowRecord) << serials[which];
          EXPECT_GT(updates[which].recorded, serials[which]);
        }
      }
    }
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"ParamSerial.ini", "ParamSerial.ini.lock"}));
}

// A record read while another launcher raises it is the old one or the new one, never a part or
// nothing: the new record replaces it whole.
TEST_F(AcceptedSerialTest, AReaderSeesTheOldRecordOrTheNewOneWhileItIsReplaced) {
  WriteFile(Record(), RecordText(1), 0600);
  constexpr std::uint64_t kLast = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t serial = 2; serial <= kLast; ++serial) {
      EXPECT_EQ(RecordAcceptedSerial(Record().c_str(), serial).outcome, SerialRecording::kRecorded) << serial;
    }
    done = true;
  });
  std::uint64_t seen = 1;
  int reads = 0;
  bool whole = true;
  while (whole && (!done.load() || reads == 0)) {
    const AcceptedSerial now = ReadAcceptedSerial(Record().c_str());
    ++reads;
    whole = now.state == SerialRecordState::kRead && now.serial >= seen;
    EXPECT_TRUE(whole) << "read " << reads << " after serial " << seen << ": state " << static_cast<int>(now.state)
                       << ", serial " << now.serial;
    seen = now.serial;
  }
  writer.join();
  EXPECT_EQ(ReadAcceptedSerial(Record().c_str()).serial, kLast);
  EXPECT_EQ(Names(), (std::vector<std::string>{"ParamSerial.ini", "ParamSerial.ini.lock"}));
}

TEST_F(AcceptedSerialTest, ALockThatCannotBeHadRecordsNothing) {
  WriteFile(Record(), RecordText(7), 0600);
  {
    // A launcher stopped while it holds the lock: the next one neither waits for ever nor writes.
    RecordLock held;
    ASSERT_EQ(held.Take(Record().c_str(), kNoWait), RecordLock::Attempt::kTaken);
    RecordLock second;
    EXPECT_EQ(second.Take(Record().c_str(), kNoWait), RecordLock::Attempt::kBusy);
    EXPECT_EQ(RecordAcceptedSerial(Record().c_str(), 9, std::chrono::milliseconds(50)).outcome, SerialRecording::kBusy);
    EXPECT_EQ(ReadFile(Record()), RecordText(7));
  }
  // Once it has let go, the lock is had again.
  EXPECT_EQ(RecordAcceptedSerial(Record().c_str(), 9, kNoWait).outcome, SerialRecording::kRecorded);
  EXPECT_EQ(ReadAcceptedSerial(Record().c_str()).serial, 9u);
}

#ifndef _WIN32
// A lock file that someone else could hold (flock needs only a descriptor that reads) refuses
// the record, and both are left as they are.
TEST_F(AcceptedSerialTest, ALockFileThatIsNotThisUsersAloneIsRefusedAndLeft) {
  const std::string lock = Record() + ".lock";
  struct Case {
    const char* what;
    void (*make)(const std::string& lock, const std::string& dir);
  };
  const Case cases[] = {
      {"readable by others", [](const std::string& l, const std::string&) { WriteFile(l, "", 0644); }},
      {"a second name",
       [](const std::string& l, const std::string& d) {
         WriteFile(d + "/elsewhere", "", 0600);
         ASSERT_EQ(::link((d + "/elsewhere").c_str(), l.c_str()), 0);
       }},
      {"a link",
       [](const std::string& l, const std::string& d) {
         WriteFile(d + "/elsewhere", "", 0600);
         ASSERT_EQ(::symlink((d + "/elsewhere").c_str(), l.c_str()), 0);
       }},
      {"a FIFO", [](const std::string& l, const std::string&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }},
      {"a folder", [](const std::string& l, const std::string&) { ASSERT_EQ(::mkdir(l.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(m_dir.path());
    std::filesystem::create_directory(m_dir.path());
    WriteFile(Record(), RecordText(7), 0600);
    c.make(lock, m_dir.path());
    struct stat before {};
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
    EXPECT_EQ(RecordAcceptedSerial(Record().c_str(), 9, kNoWait).outcome, SerialRecording::kLockRefused);
    EXPECT_EQ(ReadFile(Record()), RecordText(7));
    struct stat after {};
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}
#endif

}  // namespace
}  // namespace quorb
