// Loading the vendor's client library and forwarding calls to it.
#include "btrieve/vendor_library.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "tests/btrieve/scripted_engine.h"

namespace btr {
namespace {

// Checks that VendorLibraryEngine loads a client library and passes calls through unchanged, using
// a fake library that echoes its arguments into the buffers and the status. Loading happens in the
// constructor, so an unusable library shows up there as an exception and not at the first call.
TEST(VendorLibraryEngineTest, ForwardsEveryArgumentToTheLibrary) {
  VendorLibraryEngine engine(FAKE_VENDOR_LIBRARY);
  std::array<uint8_t, kPosBlockSize> pos_block{};
  std::array<uint8_t, 16> data{};
  std::array<uint8_t, kKeyBufferSize> key{};
  std::array<uint8_t, kClientIdSize> client{};
  // The fake adds this byte to its status, so the 7 in the result proves the client id arrived.
  client[15] = 7;
  uint32_t length = 16;
  EXPECT_EQ(engine.Call(kOpStat, pos_block.data(), data.data(), &length, key.data(), 200, -5,
                        client.data()),
            kOpStat + 100 + 7);
  EXPECT_EQ(std::memcmp(data.data(), "FAKE", 4), 0);
  EXPECT_EQ(length, 4u);
  // Key length and key number come back through different buffers, so swapping them would show.
  EXPECT_EQ(pos_block[0], 200);
  EXPECT_EQ(static_cast<int8_t>(key[0]), -5);

  // As the current engine it answers BTRCALLID.
  btrtest::ScopedEngine use(engine);
  EXPECT_EQ(
      BTRCALLID(kOpOpen, pos_block.data(), data.data(), &length, key.data(), 1, -32, client.data()),
      100 + 7);
}

TEST(VendorLibraryEngineTest, LibraryThatCannotServeRaisesNamingPathAndReason) {
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
#if defined(_WIN32)
    {"/nonexistent/wbtrv32.dll", "error 126"},  // ERROR_MOD_NOT_FOUND
#else
    {"/nonexistent/libwbtrv32.so", "No such file"},
#endif
    {LIBRARY_WITHOUT_ENTRY, "BTRCALLID"},
    {std::string(BTRCHECK_BINARY_DIR) + "/CMakeCache.txt", "cannot load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      VendorLibraryEngine engine(c.path);
      // Reached only when the constructor accepted a path it should have refused.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.path), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace btr
