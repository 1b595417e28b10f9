// The session index survives one damaged file: a good copy is kept before each launch and put
// back in place of an index the gateway could not read.
#include <gtest/gtest.h>

#include "app/product.hpp"
#include "core/async.hpp"
#include "core/json_file.hpp"
#include "fixture.hpp"

namespace kestrimon::gateway_process {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Two conversations here and one in kOlderGood, so the content alone tells which of them a file
// came from.
constexpr const char* kGood = R"({"agent:main:main":{"sessionId":"a1"},"agent:main:s2":{"sessionId":"b2"}})";
constexpr const char* kOlderGood = R"({"agent:main:main":{"sessionId":"a1"}})";

// Matches by prefix because the rest of the name varies. The folder must exist, or the iterator
// throws.
std::vector<fs::path> kept_aside(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("sessions.json.broken-")) out.push_back(e.path());
  return out;
}

TEST(SessionIndex, GoodIndexIsCopiedAndADamagedOneIsReplacedByTheLastGoodCopy) {
  // An absent optional means no file at all, while an empty string means a file of zero bytes. The
  // two differ: the first is left alone, the second counts as damaged.
  struct Case {
    const char* what;
    std::optional<std::string> index;      // before; nothing: no index at all
    std::optional<std::string> good_copy;  // before
    std::optional<std::string> index_after;
    std::optional<std::string> good_copy_after;
    bool damaged_kept_aside;
  };
  // In the sixth case both files are cut off: the index "{" is moved aside, nothing takes its
  // place, and the copy keeps its bytes.
  const std::vector<Case> cases = {
      {"a good index is copied", kGood, kOlderGood, kGood, kGood, false},
      {"a damaged index gets the last good copy back", "{\"agent:main:main\":{\"sessi", kOlderGood, kOlderGood,
       kOlderGood, true},
      {"an index that is no object is damaged too", "[1,2]", kOlderGood, kOlderGood, kOlderGood, true},
      {"an empty file is damaged", "", kOlderGood, kOlderGood, kOlderGood, true},
      {"a damaged index without a good copy is only moved aside", "\xff\xfe", std::nullopt, std::nullopt,
       std::nullopt, true},
      {"a damaged copy is never put back", "{", "{\"x\":", std::nullopt, "{\"x\":", true},
      {"no index yet: nothing is written", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so files moved aside earlier are not counted again.
    testing::TempDir state;
    const fs::path index = session_index_path(state.path());
    const fs::path copy = index.string() + ".last-good";
    fs::create_directories(index.parent_path());
    if (c.index) write_file(index, *c.index);
    if (c.good_copy) write_file(copy, *c.good_copy);

    guard_session_index(state.path());

    EXPECT_EQ(fs::exists(index), c.index_after.has_value());
    // The existence check above reports a missing file; this condition only keeps the read from
    // running without one.
    if (c.index_after && fs::exists(index)) {
      EXPECT_EQ(read_file(index), *c.index_after);
    }
    EXPECT_EQ(fs::exists(copy), c.good_copy_after.has_value());
    if (c.good_copy_after && fs::exists(copy)) {
      EXPECT_EQ(read_file(copy), *c.good_copy_after);
      // In the damaged cases the copy was put there by the test itself, so its mode says nothing
      // about the guard. Only the first case gets here, and expects 0600.
      if (!c.damaged_kept_aside) {  // written here
        EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      }
    }
    const auto aside = kept_aside(index.parent_path());
    // Fatal on a mismatch, since aside[0] is read next.
    ASSERT_EQ(aside.size(), c.damaged_kept_aside ? 1u : 0u);
    if (c.damaged_kept_aside) {
      EXPECT_EQ(read_file(aside[0]), *c.index) << "the damaged bytes are kept as they were";
    }
  }
}

class SessionIndexLaunch : public testing::GatewayProcessTest {};

TEST_F(SessionIndexLaunch, EachLaunchKeepsTheIndexTheGatewayWillRead) {
  const fs::path index = session_index_path(data());
  fs::create_directories(index.parent_path());
  write_file(index, kGood);
  {
    // The inner scope ends the first manager before the index is damaged. Its launch is what makes
    // the copy, as the test writes none.
    OpenClawManager first(data(), settings());
    ASSERT_TRUE(async::block_on(start_gateway_process(first, product::kCallbackPort)));
  }
  write_file(index, "{\"agent:main:main\":");  // the gateway went down halfway through a write
  OpenClawManager second(data(), settings());
  ASSERT_TRUE(async::block_on(start_gateway_process(second, product::kCallbackPort)));
  // Getting both conversations back shows that the first launch saved the index and the second
  // restored it before starting.
  EXPECT_EQ(read_file(index), kGood) << "the second gateway starts with every conversation listed";
}

}  // namespace
}  // namespace kestrimon::gateway_process
