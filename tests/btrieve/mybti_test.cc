// TMyBTI: the operations of a read pass, record counting, key choice and failed reads.
#include "btrieve/mybti.h"

#include <gtest/gtest.h>

#include <cstring>

#include "btrieve/status_text.h"
#include "platform/cp1251.h"
#include "tests/btrieve/scripted_engine.h"

namespace btr {
namespace {

using btrtest::Answer;
using btrtest::Bytes;
using btrtest::MakeStat;
using btrtest::ScopedEngine;
using btrtest::ScriptedEngine;
using btrtest::ScriptedFile;
using btrtest::StatAnswer;
using plat::operator""_cp;

constexpr uint16_t kRecordLength = 4;

ScriptedFile ThreeRecords() {
  ScriptedFile file = ScriptedFile::Make(
      kRecordLength, {{'a', 'a', 'a', 'a'}, {'b', 'b', 'b', 'b'}, {'c', 'c', 'c', 'c'}});
  // The numbers are positions in the record list. Key order differs from physical order on
  // purpose, so a pass that took the wrong order would return other records.
  file.key_orders[0] = {1, 2, 0};  // key order: b, c, a
  return file;
}

std::string RecordText(const TMyBTI& reader) {
  // The length is given explicitly, as the record's bytes carry no closing zero.
  return std::string(reinterpret_cast<const char*>(reader.RecBuf.data()), kRecordLength);
}

class TMyBTITest : public ::testing::Test {
 protected:
  void OpenFile(ScriptedFile file) {
    engine_.AddFile("", std::move(file));
    reader_.Open();
    // Drops the Open and its Stat, so that the operation lists in the tests begin with the first
    // read.
    engine_.ClearCalls();
  }

  ScriptedEngine engine_;
  ScopedEngine use_{engine_};
  // Declared last and so destroyed first: the Close from its destructor still reaches the engine.
  TMyBTI reader_;
};

TEST_F(TMyBTITest, NewReaderNamesTheDefaultPathAndOwner) {
  EXPECT_EQ(DefaultPath, "d:\\merkon\\dbfile\\");
  EXPECT_EQ(reader_.FileName, DefaultPath);
  EXPECT_EQ(reader_.Owner, "kav31427");
  EXPECT_FALSE(reader_.Positioned);
  EXPECT_FALSE(reader_.Physical);
  EXPECT_EQ(reader_.RecNo, 0);
  EXPECT_FALSE(reader_.Opened);
}

TEST_F(TMyBTITest, OpenCopiesRecordLengthAndResets) {
  OpenFile(ThreeRecords());
  EXPECT_EQ(reader_.RecLen, kRecordLength);
  ASSERT_TRUE(reader_.ReadNext());
  ASSERT_TRUE(reader_.ReadNext());
  // The new pass shows in the state alone: RecNo is back at 0 and Positioned is cleared, while the
  // engine has seen just the two reads.
  reader_.Open();  // already open: no engine call, but a new pass
  EXPECT_EQ(reader_.RecNo, 0);
  EXPECT_FALSE(reader_.Positioned);
  EXPECT_EQ(engine_.Operations(), (std::vector<uint16_t>{kOpGetFirst, kOpGetNext}));
}

TEST_F(TMyBTITest, PassesReadEveryRecordInTheirOrder) {
  struct Case {
    bool physical;
    bool backwards;
    // Each list ends with the read that meets the end of the file, so three records take four
    // reads. A backward pass has a Stat (15) after its first read, because only the record count
    // can tell the number of the last record: 13 reads "aaaa", 15 gives 3, and two reads with 7
    // count down to 2 and 1.
    std::vector<uint16_t> operations;
    std::vector<std::string> records;
    std::vector<int32_t> rec_nos;
  } cases[] = {
      {false, false, {12, 6, 6, 6}, {"bbbb", "cccc", "aaaa"}, {1, 2, 3}},
      {true, false, {33, 24, 24, 24}, {"aaaa", "bbbb", "cccc"}, {1, 2, 3}},
      {false, true, {13, 15, 7, 7, 7}, {"aaaa", "cccc", "bbbb"}, {3, 2, 1}},
      {true, true, {34, 15, 35, 35, 35}, {"cccc", "bbbb", "aaaa"}, {3, 2, 1}},
  };
  OpenFile(ThreeRecords());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.physical << c.backwards);
    engine_.ClearCalls();
    // Reset makes the next read start a pass with a first or last operation again; without it the
    // new case would go on from the end of the one before.
    reader_.Reset();
    reader_.Physical = c.physical;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      ASSERT_TRUE(c.backwards ? reader_.ReadPrev() : reader_.ReadNext());
      EXPECT_EQ(RecordText(reader_), c.records[i]);
      EXPECT_EQ(reader_.RecNo, c.rec_nos[i]);
    }
    // Meeting the end is not an error: the read returns false, Status is 0, and RecNo still names
    // the last record delivered.
    EXPECT_FALSE(c.backwards ? reader_.ReadPrev() : reader_.ReadNext());
    EXPECT_EQ(reader_.RecNo, c.rec_nos.back());
    EXPECT_EQ(reader_.Status, 0);
    EXPECT_EQ(RecordText(reader_), c.records.back());  // RecBuf keeps the last record
    EXPECT_EQ(engine_.Operations(), c.operations);
  }
}

TEST_F(TMyBTITest, EmptyFileEndsAtOnce) {
  OpenFile(ScriptedFile::Make(kRecordLength, {}));
  EXPECT_FALSE(reader_.ReadNext());
  EXPECT_EQ(reader_.RecNo, 0);
  // A pass that met the end at once still counts as begun, so the second read sends GetNext and
  // not GetFirst again.
  EXPECT_FALSE(reader_.ReadNext());
  EXPECT_EQ(reader_.RecNo, 0);
  EXPECT_EQ(engine_.Operations(), (std::vector<uint16_t>{kOpGetFirst, kOpGetNext}));

  reader_.Reset();
  reader_.Physical = true;
  engine_.ClearCalls();
  EXPECT_FALSE(reader_.ReadPrev());
  // The Stat is made even when the first backward read meets the end. RecNo is then one above the
  // count of 0 records, since no record was read to bring it down.
  EXPECT_EQ(reader_.RecNo, 1);
  EXPECT_FALSE(reader_.ReadNext());
  EXPECT_EQ(engine_.Operations(), (std::vector<uint16_t>{kOpStepLast, kOpStat, kOpStepNext}));
}

// Numbers up to 900, negative ones included, are taken as keys; from 901 on the reader goes over
// to physical order and leaves KeyNumber alone. Of a key only the low byte is sent: 900 is 0x384,
// and 0x84 as a signed byte is -124.
TEST_F(TMyBTITest, SelectKeySendsLow8BitsOrChoosesPhysicalOrder) {
  struct Case {
    int n;
    bool physical;
    int32_t key_number;
    uint16_t operation;
    int8_t sent;
  } cases[] = {
      {0, false, 0, kOpGetFirst, 0},        {2, false, 2, kOpGetFirst, 2},
      {900, false, 900, kOpGetFirst, -124}, {901, true, 7, kOpStepFirst, 7},
      {9999, true, 7, kOpStepFirst, 7},     {-3, false, -3, kOpGetFirst, -3},
  };
  // The default answers only calls for which nothing was pushed, so the two answers below still
  // let the Open succeed.
  engine_.SetDefaultStatus(9);  // every read finds the end of the file
  engine_.PushStatus(0);
  engine_.Push(StatAnswer(MakeStat(kRecordLength, 1, 0)));
  reader_.Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // A 7 that survives SelectKey shows that the key number was not touched. Physical is not put
    // back here, so the case of -3, coming after two physical ones, also shows that SelectKey
    // clears it.
    reader_.KeyNumber = 7;
    reader_.Reset();
    EXPECT_TRUE(reader_.SelectKey(c.n));
    EXPECT_EQ(reader_.Physical, c.physical);
    EXPECT_EQ(reader_.KeyNumber, c.key_number);
    EXPECT_TRUE(reader_.Reset());  // keeps the choice
    EXPECT_EQ(reader_.Physical, c.physical);
    EXPECT_EQ(reader_.KeyNumber, c.key_number);
    EXPECT_FALSE(reader_.ReadNext());
    EXPECT_EQ(engine_.Calls().back().operation, c.operation);
    EXPECT_EQ(engine_.Calls().back().key_number, c.sent);
  }
}

TEST_F(TMyBTITest, FailedReadKeepsRecNoAndPositioned) {
  ScriptedFile file = ThreeRecords();
  // The record at position 2, "cccc", answers with status 2. Forwards that is the third read;
  // backwards it is the very first.
  file.bad_records[2] = 2;
  OpenFile(file);
  reader_.Physical = true;
  ASSERT_TRUE(reader_.ReadNext());
  ASSERT_TRUE(reader_.ReadNext());
  EXPECT_THROW(reader_.ReadNext(), EBtrieveException);
  EXPECT_EQ(reader_.RecNo, 2);
  EXPECT_TRUE(reader_.Positioned);
  EXPECT_EQ(reader_.Status, 2);
  EXPECT_EQ(reader_.ErrorText(), "Код ошибки 2 Ошибка ввода/вывода"_cp);
  // The failed read leaves the record before it in RecBuf, in step with RecNo, which still says 2.
  EXPECT_EQ(RecordText(reader_), "bbbb");

  // A failed first backward read makes no Stat and stays unpositioned.
  reader_.Reset();
  engine_.ClearCalls();
  EXPECT_THROW(reader_.ReadPrev(), EBtrieveException);
  EXPECT_EQ(reader_.RecNo, 0);
  EXPECT_FALSE(reader_.Positioned);
  EXPECT_EQ(engine_.Operations(), (std::vector<uint16_t>{kOpStepLast}));
}

TEST_F(TMyBTITest, ErrorTextOfTheCurrentStatus) {
  // Status 0 has no text at all, while a status without a text of its own gets the general one for
  // unknown errors.
  EXPECT_EQ(reader_.ErrorText(), "");
  reader_.Status = -1;
  EXPECT_EQ(reader_.ErrorText(), "Код ошибки -1 Неизвестная ошибка"_cp);
  reader_.Status = 22;
  EXPECT_EQ(reader_.ErrorText(), "Код ошибки 22 Длина буфера данных"_cp);
}

TEST_F(TMyBTITest, RecordLongerThanRecBufIsRefusedWith22) {
  struct Case {
    // The limit is the size of RecBuf, 32536 bytes, and not the 32767 that TBtrieve itself can
    // read, so the reader needs a check of its own.
    uint16_t record_length;
    bool refused;
  } cases[] = {{32536, false}, {32537, true}, {32767, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record_length);
    TMyBTI reader;
    engine_.PushStatus(0);
    engine_.Push(StatAnswer(MakeStat(c.record_length, 1, 1)));
    reader.Open();
    engine_.ClearCalls();
    Bytes record(c.record_length, 'r');
    // The marked last byte shows that the record arrived whole, right up to the end of RecBuf.
    record.back() = 'e';
    for (bool backwards : {false, true}) {
      if (c.refused) {
        EXPECT_THROW(backwards ? reader.ReadPrev() : reader.ReadNext(), EBtrieveException);
        EXPECT_EQ(reader.Status, 22);
        EXPECT_EQ(reader.RecNo, 0);
        EXPECT_FALSE(reader.Positioned);
        EXPECT_EQ(reader.ErrorText(), "Код ошибки 22 Длина буфера данных"_cp);
        EXPECT_EQ(engine_.CallCount(), 0u);
      } else {
        // One answer is enough for the backward read too: the forward read has already positioned
        // the reader, so no Stat follows.
        engine_.Push(Answer{0, record, {}});
        EXPECT_TRUE(backwards ? reader.ReadPrev() : reader.ReadNext());
        EXPECT_EQ(reader.RecBuf[kRecBufSize - 1], 'e');
      }
    }
  }
}

TEST_F(TMyBTITest, ClosedReaderRaises3BeforeItsLengthCheck) {
  // A length above the limit for RecBuf would raise 22 if it were checked first; the 3 shows that
  // the closed state is looked at before it.
  reader_.RecLen = 40000;
  EXPECT_EQ(btrtest::RaisedStatus([&] { reader_.ReadNext(); }), 3);
  EXPECT_EQ(reader_.Status, 0);
}

TEST_F(TMyBTITest, DestroyClosesAnOpenFile) {
  engine_.AddFile("", ThreeRecords());
  {
    // The block ends the reader's life before the calls are examined. Nothing is cleared here, so
    // the Open and Stat stand in the list as well.
    TMyBTI reader;
    reader.Open();
  }
  EXPECT_EQ(engine_.Operations(), (std::vector<uint16_t>{kOpOpen, kOpStat, kOpClose}));
  EXPECT_EQ(engine_.Calls().back().status, 0);
}

}  // namespace
}  // namespace btr
