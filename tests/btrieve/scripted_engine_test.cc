// The scripted engine's in-memory files, which other areas' tests rely on to run whole files.
#include "tests/btrieve/scripted_engine.h"

#include <gtest/gtest.h>

#include "btrieve/mybti.h"
#include "btrieve/status_text.h"

namespace btrtest {
namespace {

using btr::TMyBTI;

// Drives a TMyBTI reader against in-memory files and checks what the reader makes of the engine's
// answers: key and physical order, position, bad records, owner checks and scripted failures. Each
// test builds a ScriptedFile, adds it to the engine and only then opens the reader, since the Open
// searches the files present at that moment. The records are one letter each, padded to two bytes,
// so the order of a pass reads as a string.
class ScriptedFileTest : public ::testing::Test {
 protected:
  // First byte of the record in RecBuf after each read until the end, as a string.
  std::string Pass(bool backwards) {
    std::string seen;
    // An exception from a read leaves the loop and the method, so a failing pass cannot pass for a
    // short one.
    while (backwards ? reader_.ReadPrev() : reader_.ReadNext())
      seen += static_cast<char>(reader_.RecBuf[0]);
    return seen;
  }

  // Declaration order matters: members are destroyed in reverse, so the reader goes first, while
  // the engine is still current and alive to take its Close.
  ScriptedEngine engine_;
  ScopedEngine use_{engine_};
  TMyBTI reader_;
};

TEST_F(ScriptedFileTest, KeysFollowTheirOrderAndUnknownKeysAnswer6) {
  ScriptedFile file = ScriptedFile::Make(2, {{'a'}, {'b'}, {'c'}}, 3);
  // Places hold record indexes: 2, 0, 1 reads c, a, b, and backwards b, a, c.
  file.key_orders[1] = {2, 0, 1};
  engine_.AddFile("", file);
  reader_.Open();
  EXPECT_EQ(reader_.NumRecords, 3);
  EXPECT_EQ(reader_.KeyCount(), 3);
  reader_.SelectKey(0);
  EXPECT_EQ(Pass(false), "abc");  // no order given: physical
  reader_.Reset();
  reader_.SelectKey(1);
  EXPECT_EQ(Pass(false), "cab");
  reader_.Reset();
  EXPECT_EQ(Pass(true), "bac");
  reader_.Reset();
  // The file has three indexes, numbered 0 to 2, so 3 is the first number refused.
  reader_.SelectKey(3);
  EXPECT_THROW(reader_.ReadNext(), btr::EBtrieveException);
  EXPECT_EQ(reader_.Status, 6);
}

TEST_F(ScriptedFileTest, PositionCarriesOverBetweenOrders) {
  ScriptedFile file = ScriptedFile::Make(2, {{'a'}, {'b'}, {'c'}});
  file.key_orders[0] = {2, 1, 0};
  engine_.AddFile("", file);
  reader_.Open();
  ASSERT_TRUE(reader_.GetFirst());  // c
  ASSERT_TRUE(reader_.StepPrev());  // b, before c physically
  EXPECT_EQ(reader_.DataBuffer[0], 'b');
  ASSERT_TRUE(reader_.GetNext());  // a, after b by key
  EXPECT_EQ(reader_.DataBuffer[0], 'a');
}

TEST_F(ScriptedFileTest, BadRecordFailsAndTheNextStepGoesPastIt) {
  ScriptedFile file = ScriptedFile::Make(2, {{'a'}, {'b'}, {'c'}});
  file.bad_records[1] = 2;
  engine_.AddFile("", file);
  reader_.Open();
  reader_.Physical = true;
  ASSERT_TRUE(reader_.ReadNext());
  EXPECT_THROW(reader_.ReadNext(), btr::EBtrieveException);
  // The failed read left the cursor on b, so one step reaches c.
  ASSERT_TRUE(reader_.StepNext());
  EXPECT_EQ(reader_.DataBuffer[0], 'c');
}

TEST_F(ScriptedFileTest, OpenFindsFilesByNameAndChecksTheOwner) {
  ScriptedFile guarded = ScriptedFile::Make(2, {{'g'}});
  guarded.owner = "secret";
  engine_.AddFile("/data/g.dbt", guarded);
  engine_.AddFile("/data/a.dbt", ScriptedFile::Make(2, {{'a'}}));
  struct Case {
    std::string name;
    std::string owner;
    int32_t status;
  } cases[] = {
      {"/data/a.dbt", "anyone", 0},
      {"/data/g.dbt", "secret", 0},
      {"/data/g.dbt", "wrong", 51},
      {"/data/x.dbt", "anyone", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.owner);
    TMyBTI reader;
    reader.FileName = c.name;
    reader.Owner = c.owner;
    if (c.status == 0) {
      reader.Open();
      EXPECT_TRUE(reader.ReadNext());
      reader.Close();
    } else {
      EXPECT_THROW(reader.Open(), btr::EBtrieveException);
      EXPECT_EQ(reader.Status, c.status);
    }
  }
}

TEST_F(ScriptedFileTest, ScriptedAnswersComeBeforeTheFile) {
  engine_.AddFile("", ScriptedFile::Make(2, {{'a'}}));
  reader_.Open();
  // Pushed after Open, which would otherwise have consumed it as its own answer.
  engine_.Push(Answer{0, {'z', 'z'}, {}});
  ASSERT_TRUE(reader_.ReadNext());
  EXPECT_EQ(reader_.RecBuf[0], 'z');
  EXPECT_EQ(engine_.PendingAnswers(), 0u);
  reader_.Reset();
  ASSERT_TRUE(reader_.ReadNext());
  EXPECT_EQ(reader_.RecBuf[0], 'a');
}

TEST_F(ScriptedFileTest, StatusesOfOpenStatAndCloseAreScripted) {
  ScriptedFile file = ScriptedFile::Make(2, {{'a'}});
  file.close_status = 17;
  // The engine's Open succeeds and the Stat that follows fails, so the reader's Open raises 2 with
  // the file still open and Close can then be tried.
  file.stat_status = 2;
  engine_.AddFile("", file);
  EXPECT_THROW(reader_.Open(), btr::EBtrieveException);
  EXPECT_EQ(reader_.Status, 2);
  EXPECT_THROW(reader_.Close(), btr::EBtrieveException);
  EXPECT_EQ(reader_.Status, 17);
  EXPECT_TRUE(reader_.Opened);
  reader_.Opened = false;  // the engine would refuse the Close of the destructor too
}

}  // namespace
}  // namespace btrtest
