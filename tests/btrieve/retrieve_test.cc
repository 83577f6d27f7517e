// Record retrieval: the bytes each retrieval sends, tolerated and raising statuses, and the
// record lengths a retrieval accepts.
#include <gtest/gtest.h>

#include <cstring>

#include "btrieve/lbtrieve.h"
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

class RetrieveTest : public ::testing::Test {
 protected:
  // Scripts the two calls an Open makes, with one key and one record; the length decides how large
  // DataBuffer becomes.
  void OpenWithRecordLength(uint16_t record_length) {
    engine_.PushStatus(0);
    engine_.Push(StatAnswer(MakeStat(record_length, 1, 1)));
    file_.Open();
  }

  ScriptedEngine engine_;
  ScopedEngine use_{engine_};
  // Declared after the engine so that its destructor, which closes an open file, runs while the
  // engine is still there.
  TBtrieve file_;
};

TEST_F(RetrieveTest, EachRetrievalSendsItsOperationWithTheFileKey) {
  struct Case {
    bool (TBtrieve::*retrieval)();
    uint16_t operation;
  } cases[] = {
      {&TBtrieve::GetFirst, 12}, {&TBtrieve::GetNext, 6},    {&TBtrieve::GetPrev, 7},
      {&TBtrieve::GetLast, 13},  {&TBtrieve::StepFirst, 33}, {&TBtrieve::StepNext, 24},
      {&TBtrieve::StepPrev, 35}, {&TBtrieve::StepLast, 34},
  };
  OpenWithRecordLength(4);
  file_.KeyNumber = 0x105;  // only the low 8 bits are sent
  file_.KeyBuffer[0] = 0x77;
  std::memcpy(file_.DataBuffer.get(), "abcd", 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // One byte more than the record length of 4: the '!' must not get into DataBuffer.
    engine_.Push(Answer{0, {'w', 'x', 'y', 'z', '!'}, {}});
    EXPECT_TRUE((file_.*c.retrieval)());
    const RecordedCall call = engine_.Calls().back();
    EXPECT_EQ(call.operation, c.operation);
    // The announced length is the same for any record length, here 32767 for records of 4 bytes,
    // so the engine can return more than the fixed part.
    EXPECT_EQ(call.data_length_in, 32767u);
    // The temporary buffer starts with the record read last.
    ASSERT_EQ(call.data.size(), 512u);
    EXPECT_EQ(std::memcmp(call.data.data(), "abcd", 4), 0);
    // The engine writes into the temporary buffer and never straight into DataBuffer, which is why
    // a failed read can leave the last record untouched.
    EXPECT_NE(call.data_address, file_.DataBuffer.get());
    EXPECT_EQ(call.key_address, file_.KeyBuffer.data());
    EXPECT_EQ(call.key[0], 0x77);
    EXPECT_EQ(call.key_length, 255);
    EXPECT_EQ(call.key_number, 5);
    EXPECT_EQ(call.pos_block_address, file_.PosBlock.data());
    EXPECT_EQ(call.client_id, file_.ClientID);
    // Only the fixed part of what the engine returned reaches DataBuffer.
    EXPECT_EQ(std::memcmp(file_.DataBuffer.get(), "wxyz", 4), 0);
    // The retrieval has just put "wxyz" here; the next case again expects to find "abcd" in what
    // is sent.
    std::memcpy(file_.DataBuffer.get(), "abcd", 4);
  }
}

TEST_F(RetrieveTest, EndOfFileReturnsFalseWithStatus0AndDataBufferKept) {
  OpenWithRecordLength(4);
  std::memcpy(file_.DataBuffer.get(), "keep", 4);
  for (bool (TBtrieve::*retrieval)() :
       {&TBtrieve::GetFirst, &TBtrieve::StepFirst, &TBtrieve::StepNext, &TBtrieve::StepPrev}) {
    // The answer carries data along with status 9. Copying before looking at the status would
    // overwrite "keep".
    engine_.Push(Answer{9, {'l', 'o', 's', 't'}, {}});
    EXPECT_FALSE((file_.*retrieval)());
    EXPECT_EQ(file_.Status, 0);
    EXPECT_EQ(std::memcmp(file_.DataBuffer.get(), "keep", 4), 0);
  }
}

TEST_F(RetrieveTest, StatusesOutsideTheToleratedSetRaiseAndStay) {
  // The set is asked about the whole status, not its low byte. As a byte -1 is 255, and 300
  // (0x12C) is 0x2C = 44; both numbers are in the set, yet -1 and 300 must raise.
  ToleratedStatuses tolerated;
  tolerated.set(9);
  tolerated.set(255);  // the low byte of -1
  tolerated.set(44);   // the low byte of 300
  struct Case {
    int16_t status;
    bool raises;
  } cases[] = {{9, false}, {255, false}, {44, false}, {4, true},
               {22, true}, {2, true},    {-1, true},  {300, true}};
  OpenWithRecordLength(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    engine_.PushStatus(c.status);
    if (c.raises) {
      EXPECT_EQ(RaisedStatus([&] { file_.Retrieve(kOpGetNext, tolerated); }), c.status);
      EXPECT_EQ(file_.Status, c.status);
    } else {
      // A tolerated status is turned into the return value false and Status 0, so the caller
      // cannot tell from these which of the tolerated statuses came.
      EXPECT_FALSE(file_.Retrieve(kOpGetNext, tolerated));
      EXPECT_EQ(file_.Status, 0);
    }
  }
}

TEST_F(RetrieveTest, RecordLength32767IsReadAnd32768RaisesWithoutAnEngineCall) {
  OpenWithRecordLength(32767);
  Bytes record(32767, 'r');
  record.back() = 'e';
  engine_.Push(Answer{0, record, {}});
  EXPECT_TRUE(file_.StepFirst());
  EXPECT_EQ(file_.DataBuffer[32766], 'e');

  TBtrieve longer;
  engine_.PushStatus(0);
  engine_.Push(StatAnswer(MakeStat(32768, 1, 1)));
  // The Open itself accepts the length 32768; only a retrieval refuses it. The calls are therefore
  // counted after the Open, and the count must not move.
  longer.Open();
  const std::size_t calls = engine_.CallCount();
  EXPECT_EQ(RaisedStatus([&] { longer.StepFirst(); }), 22);
  EXPECT_EQ(longer.Status, 22);
  EXPECT_EQ(engine_.CallCount(), calls);
}

TEST_F(RetrieveTest, ClosedFileRaises3AndKeepsStatus) {
  // A marker again: the exception carries 3, while Status keeps what the last operation left.
  file_.Status = 9;
  EXPECT_EQ(RaisedStatus([&] { file_.GetFirst(); }), 3);
  EXPECT_EQ(file_.Status, 9);
  EXPECT_EQ(engine_.CallCount(), 0u);
}

TEST_F(RetrieveTest, LongerRecordLengthFromALaterStatStaysInsideDataBuffer) {
  OpenWithRecordLength(4);
  // DataBuffer was made for 4 bytes at the Open, and this Stat raises RecordLength to 400. The
  // copy must therefore go by the size of the buffer: 400 bytes would run past its end.
  engine_.Push(StatAnswer(MakeStat(400, 1, 1)));
  file_.RecordCount();
  ASSERT_EQ(file_.RecordLength, 400);
  engine_.Push(Answer{0, Bytes(400, 'x'), {}});
  EXPECT_TRUE(file_.StepFirst());
  EXPECT_EQ(std::memcmp(file_.DataBuffer.get(), "xxxx", 4), 0);
}

TEST_F(RetrieveTest, OpenWithFailedStatReadsWithoutTouchingAMissingDataBuffer) {
  OpenWithRecordLength(8);
  engine_.PushStatus(0);
  file_.Close();
  // The second Open succeeds at the engine but its Stat fails with 2. The file is then open with
  // no DataBuffer, while RecordLength still says 8, so a retrieval cannot take a length above 0 as
  // a sign that there is a buffer.
  engine_.PushStatus(0);
  engine_.PushStatus(2);
  EXPECT_THROW(file_.Open(), EBtrieveException);
  ASSERT_EQ(file_.DataBuffer, nullptr);
  ASSERT_EQ(file_.RecordLength, 8);  // from the file before
  engine_.Push(Answer{0, Bytes(8, 'x'), {}});
  // The read still counts as successful; its record has nowhere to go and is dropped.
  EXPECT_TRUE(file_.StepFirst());
}

}  // namespace
}  // namespace btr
