// Our engine writes each record read in physical order or by key straight into the reader's
// buffers. The same reads through the engine's plain calls, as any other engine answers them,
// must leave every figure and buffer the reader has the same after every read: the return,
// Status, RecNo, Positioned, DataBuffer, the whole of RecBuf and the key buffer, also across
// files of other record lengths, variable parts, end of file and damage.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btrfile/default_engine.h"
#include "btrieve/mybti.h"
#include "btrieve/status_text.h"
#include "tests/support/btr_writer.h"
#include "tests/support/test_directory.h"

namespace {

// Our engine through Call alone.
class CallsOnly final : public btr::Engine {
 public:
  int16_t Call(uint16_t operation, void* pos_block, void* data_buffer, uint32_t* data_length,
               void* key_buffer, uint8_t key_length, int8_t key_number, void* client_id) override {
    return btrfile::DefaultEngine().Call(operation, pos_block, data_buffer, data_length, key_buffer,
                                         key_length, key_number, client_id);
  }
};

struct Seen {
  bool read = false;
  bool raised = false;
  int32_t status = 0;
  int32_t rec_no = 0;
  bool positioned = false;
  std::vector<uint8_t> data_buffer;
  std::vector<uint8_t> rec_buf;
  std::vector<uint8_t> key_buffer;
  bool operator==(const Seen&) const = default;
};

Seen Look(const btr::TMyBTI& reader, bool read, bool raised) {
  Seen seen{read, raised, reader.Status, reader.RecNo, reader.Positioned, {}, {}, {}};
  if (reader.DataBuffer)
    seen.data_buffer.assign(reader.DataBuffer.get(),
                            reader.DataBuffer.get() + reader.DataBufferSize);
  seen.rec_buf.assign(reader.RecBuf.begin(), reader.RecBuf.end());
  seen.key_buffer.assign(reader.KeyBuffer.begin(), reader.KeyBuffer.end());
  return seen;
}

struct FileCase {
  std::string name;
  btrtest::FileSpec spec;
  std::vector<std::vector<uint8_t>> records;
};

// One reader through every file in turn: each read in physical order (or by key `key`),
// forwards or backwards, to the end and once more, with what the reader holds after each.
std::vector<Seen> Session(const std::string& dir, const std::vector<FileCase>& files, bool backward,
                          int key) {
  std::vector<Seen> seen;
  btr::TMyBTI reader;
  for (const FileCase& file : files) {
    reader.FileName = dir + "/" + file.name;
    reader.OpenMode = -2;
    reader.Open();
    reader.SelectKey(key);
    bool any_read = false;
    for (std::size_t i = 0; i < file.records.size() + 2; ++i) {
      bool read = false, raised = false;
      try {
        read = backward ? reader.ReadPrev() : reader.ReadNext();
      } catch (const btr::EBtrieveException&) {
        raised = true;
      }
      any_read = any_read || read;
      seen.push_back(Look(reader, read, raised));
      // DataBuffer holds nothing defined until a record of the file is read: made fresh, or
      // lent by the reader, whose RecBuf still holds the record before.
      if (!any_read) seen.back().data_buffer.clear();
      if (raised) break;
    }
    reader.Close();
  }
  return seen;
}

std::vector<uint8_t> Bytes(std::size_t length, uint8_t seed) {
  std::vector<uint8_t> r(length);
  for (std::size_t i = 0; i < length; ++i) r[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return r;
}

TEST(DirectRead, LeavesTheReaderAsThePlainCallsDo) {
  // Of this process alone: the suite runs on both reading paths at once.
  const std::string dir = btrtest::FreshTestDirectory("btrcheck-direct-read").string();
  auto file = [](std::string name, btrtest::Format format, uint16_t length, bool variable,
                 std::size_t count) {
    FileCase c{std::move(name), {}, {}};
    c.spec.format = format;
    c.spec.page_size = 1024;
    c.spec.record_length = length;
    c.spec.variable = variable;
    btrtest::SegmentSpec segment;
    segment.length = 4, segment.flags = 0x0100, segment.type = 1;
    c.spec.keys = {btrtest::KeySpec{{segment}}};
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<uint8_t> r = Bytes(length, static_cast<uint8_t>(i));
      if (variable) {
        const std::vector<uint8_t> tail = Bytes(i * 37 % 700, static_cast<uint8_t>(i + 99));
        r.insert(r.end(), tail.begin(), tail.end());
      }
      c.records.push_back(std::move(r));
    }
    return c;
  };
  std::vector<FileCase> files = {
      file("long.dat", btrtest::Format::k60, 300, false, 40),
      file("short.dat", btrtest::Format::k60, 20, false, 30),    // RecBuf keeps the long tail
      file("variable.dat", btrtest::Format::k61, 24, true, 30),  // only fixed parts reach us
      file("old.dat", btrtest::Format::k5x, 50, false, 60),
      file("broken.dat", btrtest::Format::k60, 60, false, 60),
      file("empty.dat", btrtest::Format::k60, 16, false, 0),
  };
  files[4].spec.damage.break_data_page = 2;
  for (const FileCase& f : files)
    ASSERT_TRUE(btrtest::WriteBtrieveFile(dir + "/" + f.name, f.spec, f.records)) << f.name;

  for (const int key : {9999, 0}) {  // physical order, key 0
    for (const bool backward : {false, true}) {
      const std::string pass =
          std::string(key == 0 ? "by key 0 " : "physical ") + (backward ? "backwards" : "forwards");
      const std::vector<Seen> direct = Session(dir, files, backward, key);
      CallsOnly calls_only;
      btr::Engine* const before = btr::SetCurrentEngine(&calls_only);
      const std::vector<Seen> plain = Session(dir, files, backward, key);
      btr::SetCurrentEngine(before);
      ASSERT_EQ(direct.size(), plain.size()) << pass;
      for (std::size_t i = 0; i < direct.size(); ++i)
        EXPECT_TRUE(direct[i] == plain[i]) << pass << ", read " << i;
    }
  }
  std::filesystem::remove_all(dir);
}

// The shortcut is taken at all: with our engine the record lands in RecBuf itself, with any
// other engine the reader keeps its own DataBuffer.
TEST(DirectRead, OurEngineLendsTheRecordBuffer) {
  const std::filesystem::path dir = btrtest::FreshTestDirectory("btrcheck-direct-lend");
  const std::string path = (dir / "lend.dat").string();
  btrtest::FileSpec spec;
  spec.record_length = 8;
  ASSERT_TRUE(btrtest::WriteBtrieveFile(path, spec, {Bytes(8, 1)}));
  btr::TMyBTI reader;
  reader.FileName = path;
  reader.OpenMode = -2;
  reader.Open();
  EXPECT_EQ(reader.DataBuffer.get(), reader.RecBuf.data());
  reader.Close();
  CallsOnly calls_only;
  btr::Engine* const before = btr::SetCurrentEngine(&calls_only);
  reader.Open();
  EXPECT_NE(reader.DataBuffer.get(), reader.RecBuf.data());
  reader.Close();
  btr::SetCurrentEngine(before);
  std::filesystem::remove_all(dir);
}

}  // namespace
