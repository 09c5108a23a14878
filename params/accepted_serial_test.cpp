#include "params/accepted_serial.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace quorb {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class AcceptedSerialTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::string Record() const { return m_dir.Join("ParamSerial.ini"); }
  testing::ScopedTempDir m_dir;
};

TEST_F(AcceptedSerialTest, TheRecordOnlyEverGoesUpAndAnUnreadableOneIsNeverWritten) {
  // None yet: the first record is made whole, for this user alone.
  const AcceptedSerial none = ReadAcceptedSerial(Record().c_str());
  EXPECT_EQ(none.state, SerialRecordState::kNone);
  ASSERT_TRUE(RecordAcceptedSerial(Record().c_str(), none, 5));
  struct stat st {};
  ASSERT_EQ(::stat(Record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const AcceptedSerial five = ReadAcceptedSerial(Record().c_str());
  EXPECT_EQ(five.state, SerialRecordState::kRead);
  EXPECT_EQ(five.serial, 5u);

  // A lower or equal serial leaves it as it is; a higher one raises it.
  const std::string at_five = ReadFile(Record());
  EXPECT_TRUE(RecordAcceptedSerial(Record().c_str(), five, 3));
  EXPECT_TRUE(RecordAcceptedSerial(Record().c_str(), five, 5));
  EXPECT_EQ(ReadFile(Record()), at_five);
  ASSERT_TRUE(RecordAcceptedSerial(Record().c_str(), five, 9));
  EXPECT_EQ(ReadAcceptedSerial(Record().c_str()).serial, 9u);

  // One that does not read is never written over, whatever serial comes.
  WriteFile(Record(), "[SIGNED]\r\nSERIAL=ten\r\n", 0600);
  const AcceptedSerial unreadable = ReadAcceptedSerial(Record().c_str());
  EXPECT_EQ(unreadable.state, SerialRecordState::kUnreadable);
  EXPECT_FALSE(RecordAcceptedSerial(Record().c_str(), unreadable, 11));
  EXPECT_EQ(ReadFile(Record()), "[SIGNED]\r\nSERIAL=ten\r\n");

  // A record that appeared after it was found missing is not replaced either.
  ::unlink(Record().c_str());
  const AcceptedSerial missing = ReadAcceptedSerial(Record().c_str());
  WriteFile(Record(), "[SIGNED]\r\nSERIAL=20\r\n", 0600);
  EXPECT_FALSE(RecordAcceptedSerial(Record().c_str(), missing, 11));
  EXPECT_EQ(ReadAcceptedSerial(Record().c_str()).serial, 20u);
  // The refused first write left nothing beside the record.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.Join(""))) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"ParamSerial.ini"});
}

}  // namespace
}  // namespace quorb
