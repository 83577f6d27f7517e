// TBtrieve: construction, the bytes of Open, Stat and Close at the engine, and their failures.
#include "btrieve/lbtrieve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "btrieve/status_text.h"
#include "tests/btrieve/scripted_engine.h"

namespace btr {
namespace {

using btrtest::Answer;
using btrtest::Bytes;
using btrtest::MakeStat;
using btrtest::RaisedStatus;
using btrtest::RecordedCall;
using btrtest::ScopedEngine;
using btrtest::ScriptedEngine;
using btrtest::StatAnswer;

// Twelve zero bytes, then 'Q' and 'X', then the low 16 bits of the thread id, low byte first.
// Thread 70000 (0x11170) gives 0x70 and 0x11; the bits above the sixteenth are dropped.
std::array<uint8_t, kClientIdSize> ExpectedClientId(uint32_t thread_id) {
  std::array<uint8_t, kClientIdSize> id{};
  id[12] = 'Q';
  id[13] = 'X';
  id[14] = static_cast<uint8_t>(thread_id);
  id[15] = static_cast<uint8_t>(thread_id >> 8);
  return id;
}

// The order of the members matters: use_ takes a reference to engine_, so engine_ is declared
// first and destroyed last. A TBtrieve local to a test goes before both, so the Close its
// destructor sends still finds the scripted engine.
class TBtrieveTest : public ::testing::Test {
 protected:
  // Answers Open and the Stat inside it.
  void ScriptOpen(uint16_t record_length, uint16_t indexes, int32_t records, uint8_t flags = 0) {
    // Answers are taken in the order they are pushed, so the status of the Open must come before
    // the numbers of the Stat.
    engine_.PushStatus(0);
    engine_.Push(StatAnswer(MakeStat(record_length, indexes, records, flags)));
  }

  ScriptedEngine engine_;
  ScopedEngine use_{engine_};
};

TEST_F(TBtrieveTest, NewObjectIsClosedWithItsThreadInTheClientId) {
  TBtrieve file;
  EXPECT_FALSE(file.Opened);
  EXPECT_EQ(file.Status, 0);
  EXPECT_EQ(file.OpenMode, 0);
  EXPECT_TRUE(file.FileName.empty());
  EXPECT_TRUE(file.Owner.empty());
  EXPECT_EQ(file.RecordLength, 0);
  EXPECT_FALSE(file.VarLength);
  EXPECT_EQ(file.KeyNumber, 0);
  EXPECT_EQ(file.KeyLength, 255u);
  EXPECT_EQ(file.DataBuffer, nullptr);
  EXPECT_EQ(file.ClientID, ExpectedClientId(static_cast<uint32_t>(gettid())));

  // The identifier is that of the creating thread, not of this one.
  std::array<uint8_t, kClientIdSize> other_id{};
  uint32_t other_thread = 0;
  // The object is created inside the other thread, since the id is taken at construction. The join
  // comes before the comparison, so both captured variables are written by then.
  std::thread([&] {
    other_thread = static_cast<uint32_t>(gettid());
    other_id = TBtrieve().ClientID;
  }).join();
  EXPECT_EQ(other_id, ExpectedClientId(other_thread));
}

TEST_F(TBtrieveTest, ClientNumberAndClientIdConstructors) {
  std::array<uint8_t, kClientIdSize> numbered{};
  // The number is laid out low byte first in bytes 12 to 15, where the default constructor puts
  // its letters and thread id; the twelve bytes before it stay zero.
  numbered[12] = 0x01, numbered[13] = 0x02, numbered[14] = 0x03, numbered[15] = 0x04;
  EXPECT_EQ(TBtrieve(uint32_t{0x04030201}).ClientID, numbered);

  std::array<uint8_t, kClientIdSize> given;
  // Each byte gets its own value, so a shifted, swapped or dropped byte of the given id would show
  // in the comparison.
  for (std::size_t i = 0; i < given.size(); ++i) given[i] = static_cast<uint8_t>(0xA0 + i);
  TBtrieve file(given);
  EXPECT_EQ(file.ClientID, given);
  EXPECT_EQ(file.KeyLength, 255u);
}

TEST_F(TBtrieveTest, OpenSendsOwnerFileNameAndModeThenStat) {
  struct Case {
    std::string owner;
    std::string file_name;
    // The engine gets OpenMode - 32 as a signed byte in the key number: -2 gives -34, 40 gives 8,
    // and 200 gives 168, which reads as 168 - 256 = -88.
    int32_t open_mode;
    int8_t key_number;
  } cases[] = {
      {"kav31427", "d:\\merkon\\dbfile\\a.dbt", -2, -34},
      {"", "/srv/base/a.dbt", 0, -32},
      {std::string(300, 'o'), std::string(254, 'n'), 40, 8},  // the owner is cut, the name fits
      {"x", "y", 200, -88},  // only the low 8 bits of OpenMode - 32 reach the engine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_mode);
    // The object of the case before closes in its destructor at the end of its round. Clearing
    // here drops that Close too, so calls[0] below is the Open of this case.
    engine_.ClearCalls();
    ScriptOpen(10, 2, 7);
    TBtrieve file;
    file.Owner = c.owner;
    file.FileName = c.file_name;
    file.OpenMode = c.open_mode;
    file.Open();

    const std::vector<RecordedCall> calls = engine_.Calls();
    ASSERT_EQ(engine_.Operations(), (std::vector<uint16_t>{kOpOpen, kOpStat}));
    const RecordedCall& open = calls[0];
    const std::string owner = c.owner.substr(0, 254);
    const std::string name = c.file_name.substr(0, 254);
    // The owner travels as data with a closing zero that counts in the length: an empty owner
    // sends 1 byte, the one of 300 characters is cut to 254 and sends 255.
    Bytes owner_sent(owner.begin(), owner.end());
    owner_sent.push_back(0);
    EXPECT_EQ(open.data, owner_sent);
    EXPECT_EQ(open.data_length_in, owner.size() + 1);
    // The whole key buffer is compared, so the bytes after the name must be zero and nothing of
    // earlier contents may be left there.
    std::array<uint8_t, kKeyBufferSize> name_sent{};
    std::memcpy(name_sent.data(), name.data(), name.size());
    EXPECT_EQ(open.key, name_sent);
    EXPECT_EQ(open.key_length, 1);
    EXPECT_EQ(open.key_number, c.key_number);
    EXPECT_EQ(open.client_id, file.ClientID);
    // Addresses are compared, not only contents: the engine must be given the object's own
    // position block, the same one that the Stat and later calls pass.
    EXPECT_EQ(open.pos_block_address, file.PosBlock.data());
    EXPECT_EQ(open.client_id_address, file.ClientID.data());

    const RecordedCall& stat = calls[1];
    // The Stat writes into a buffer of its own, so it works before DataBuffer exists; the record
    // length that DataBuffer needs comes from this very answer.
    EXPECT_EQ(stat.data_address, file.StatBuffer.data());
    EXPECT_EQ(stat.data_length_in, kStatBufferSize);
    EXPECT_EQ(stat.key_address, file.KeyBuffer.data());
    EXPECT_EQ(stat.key_length, 255);
    EXPECT_EQ(stat.key_number, 0);
    EXPECT_EQ(stat.pos_block_address, file.PosBlock.data());
    EXPECT_EQ(stat.client_id, file.ClientID);
  }
}

// Cut to 254 characters, a longer name would open another file or none: an engine that takes
// names only through the buffer is never asked, and the open fails with status 11.
TEST_F(TBtrieveTest, NameLongerThanTheBufferIsRefusedBeforeAnyCall) {
  // These answers would let the open succeed, so a name that did reach the engine would fail the
  // test instead of meeting an unscripted call.
  ScriptOpen(10, 2, 7);
  TBtrieve file;
  file.FileName = std::string(255, 'n');
  EXPECT_EQ(RaisedStatus([&] { file.Open(); }), 11);
  EXPECT_EQ(file.Status, 11);
  EXPECT_FALSE(file.Opened);
  EXPECT_TRUE(engine_.Operations().empty());
}

TEST_F(TBtrieveTest, OpenTakesTheNumbersOfTheStat) {
  // All four bytes of the record count differ, so a count cut to 16 bits or put together in
  // another byte order could not pass.
  ScriptOpen(123, 4, 0x01020304, 0x03);
  TBtrieve file;
  file.Open();
  EXPECT_TRUE(file.Opened);
  EXPECT_EQ(file.Status, 0);
  EXPECT_EQ(file.RecordLength, 123);
  EXPECT_TRUE(file.VarLength);
  EXPECT_EQ(file.NumRecords, 0x01020304);
  EXPECT_EQ(file.KeyCount(), 4);
  ASSERT_NE(file.DataBuffer, nullptr);
  EXPECT_EQ(file.DataBufferSize, 123u);

  // Every RecordCount asks the engine again.
  engine_.Push(StatAnswer(MakeStat(123, 4, 5)));
  EXPECT_EQ(file.RecordCount(), 5);
  engine_.Push(StatAnswer(MakeStat(123, 4, 6)));
  EXPECT_EQ(file.RecordCount(), 6);
  EXPECT_EQ(engine_.Operations(), (std::vector<uint16_t>{kOpOpen, kOpStat, kOpStat, kOpStat}));
}

TEST_F(TBtrieveTest, RecordLengthZeroOpensWithoutDataBuffer) {
  ScriptOpen(0, 1, 0);
  TBtrieve file;
  file.Open();
  EXPECT_TRUE(file.Opened);
  // An open file does not imply a DataBuffer: with record length 0 the pointer stays null, and
  // code that uses it must allow for that.
  EXPECT_EQ(file.DataBuffer, nullptr);
}

TEST_F(TBtrieveTest, OpenOfAnOpenObjectSendsNothingAndKeepsStatus) {
  ScriptOpen(10, 1, 1);
  TBtrieve file;
  file.Open();
  // The 9 is only a marker set by hand: a second Open that wrote any status, even 0, would erase
  // it. The two calls counted below are those of the first Open.
  file.Status = 9;
  file.Open();
  EXPECT_EQ(engine_.CallCount(), 2u);
  EXPECT_EQ(file.Status, 9);
}

TEST_F(TBtrieveTest, FailedEngineOpenLeavesObjectClosed) {
  engine_.PushStatus(12);
  TBtrieve file;
  file.FileName = "d:\\base\\missing.dbt";
  try {
    file.Open();
    FAIL() << "no exception";
  } catch (const EBtrieveException& e) {
    EXPECT_EQ(e.Status, 12);
    const std::string what = e.what();
    // The message ends with the name stripped of its directories and a full stop. Cutting after
    // the last space works because this name has no space in it.
    EXPECT_EQ(what.substr(what.rfind(' ') + 1), "missing.dbt.");
  }
  EXPECT_FALSE(file.Opened);
  EXPECT_EQ(file.Status, 12);
  EXPECT_EQ(engine_.CallCount(), 1u);
}

TEST_F(TBtrieveTest, NegativeStatusIsSignExtended) {
  engine_.PushStatus(-1);
  TBtrieve file;
  // The engine's status has 16 bits and the sign must survive widening: without sign extension, -1
  // would arrive as 65535.
  EXPECT_EQ(RaisedStatus([&] { file.Open(); }), -1);
  EXPECT_EQ(file.Status, -1);
}

TEST_F(TBtrieveTest, FailedStatInsideOpenLeavesFileOpenWithoutDataBuffer) {
  engine_.PushStatus(0);
  engine_.PushStatus(2);
  TBtrieve file;
  EXPECT_EQ(RaisedStatus([&] { file.Open(); }), 2);
  // The engine has opened the file by the time the Stat fails, so the object stays open although
  // Open raised. The caller still has to close it, and that Close must reach the engine.
  EXPECT_TRUE(file.Opened);
  EXPECT_EQ(file.DataBuffer, nullptr);
  EXPECT_EQ(file.Status, 2);

  engine_.PushStatus(0);
  file.Close();
  EXPECT_FALSE(file.Opened);
  EXPECT_EQ(engine_.Operations(), (std::vector<uint16_t>{kOpOpen, kOpStat, kOpClose}));
}

TEST_F(TBtrieveTest, CloseSendsNothingButTheCloseAndReleasesDataBuffer) {
  ScriptOpen(10, 1, 1);
  TBtrieve file;
  file.Open();
  engine_.PushStatus(0);
  file.Close();
  EXPECT_FALSE(file.Opened);
  EXPECT_EQ(file.DataBuffer, nullptr);
  const RecordedCall close = engine_.Calls().back();
  EXPECT_EQ(close.operation, kOpClose);
  EXPECT_EQ(close.data_length_in, 0u);
  EXPECT_TRUE(close.data.empty());
  // The Close announces no data but still passes a real address rather than null.
  EXPECT_NE(close.data_address, nullptr);
  EXPECT_EQ(close.key_address, file.KeyBuffer.data());
  EXPECT_EQ(close.key_length, 0);
  EXPECT_EQ(close.key_number, 0);
  EXPECT_EQ(close.pos_block_address, file.PosBlock.data());

  file.Close();  // closed: nothing is sent
  EXPECT_EQ(engine_.CallCount(), 3u);
}

TEST_F(TBtrieveTest, FailedCloseLeavesFileOpenWithItsDataBuffer) {
  ScriptOpen(10, 1, 1);
  TBtrieve file;
  file.Open();
  engine_.PushStatus(17);
  EXPECT_EQ(RaisedStatus([&] { file.Close(); }), 17);
  EXPECT_TRUE(file.Opened);
  // DataBuffer is released only once the engine has confirmed the Close; after a failure the
  // object stays as usable as before.
  EXPECT_NE(file.DataBuffer, nullptr);
  EXPECT_EQ(file.Status, 17);
}

TEST_F(TBtrieveTest, StatOnClosedObjectRaises3AndKeepsStatus) {
  // The failed Open leaves 12 in Status as a marker. Status 3 for a closed object travels only in
  // the exception, and the one call counted at the end is that Open.
  engine_.PushStatus(12);
  TBtrieve file;
  EXPECT_EQ(RaisedStatus([&] { file.Open(); }), 12);
  EXPECT_EQ(RaisedStatus([&] { file.Stat(); }), 3);
  EXPECT_EQ(RaisedStatus([&] { file.RecordCount(); }), 3);
  EXPECT_EQ(file.Status, 12);
  EXPECT_EQ(engine_.CallCount(), 1u);
}

TEST_F(TBtrieveTest, DestructorClosesAnOpenFileAndSwallowsAFailedClose) {
  {
    ScriptOpen(10, 1, 1);
    TBtrieve file;
    file.Open();
    engine_.PushStatus(0);
  }
  EXPECT_EQ(engine_.Operations().back(), kOpClose);
  {
    ScriptOpen(10, 1, 1);
    TBtrieve file;
    file.Open();
    // An exception leaving the destructor would end the whole program, so the failed Close has to
    // be swallowed. That no answer is left pending shows the 17 was really taken.
    engine_.PushStatus(17);
  }
  EXPECT_EQ(engine_.Calls().back().status, 17);
  EXPECT_EQ(engine_.PendingAnswers(), 0u);
}

TEST_F(TBtrieveTest, ReopenedForAnotherFileTakesItsNameAndRecordLength) {
  // The two files differ in record length, record count and number of keys, so any number kept
  // from the first would show after the second Open.
  btrtest::ScriptedFile first = btrtest::ScriptedFile::Make(4, {{1, 2, 3, 4}});
  btrtest::ScriptedFile second = btrtest::ScriptedFile::Make(60, {{5}, {6}}, 3);
  engine_.AddFile("a.dbt", first);
  engine_.AddFile("b.dbt", second);
  TBtrieve file;
  file.FileName = "a.dbt";
  file.Open();
  EXPECT_EQ(file.RecordLength, 4);
  file.Close();
  file.FileName = "b.dbt";
  file.Open();
  // Index 3 is the second Open, after the Open, Stat and Close of the first file.
  EXPECT_EQ(engine_.Calls()[3].KeyText(), "b.dbt");
  EXPECT_EQ(file.RecordLength, 60);
  EXPECT_EQ(file.DataBufferSize, 60u);
  EXPECT_EQ(file.NumRecords, 2);
  EXPECT_EQ(file.KeyCount(), 3);
  file.Close();
  EXPECT_FALSE(file.Opened);
}

}  // namespace
}  // namespace btr
