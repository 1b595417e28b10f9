// One program per folder: the lock, the request to present the window, and folders side by side.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace kestrimon::platform {
namespace {

using kestrimon::testing::TempDir;
namespace fs = std::filesystem;

// A folder's name long enough that its socket's path does not fit a unix socket address.
fs::path long_folder(const TempDir& base) {
  return base.path() / std::string(60, 'a') / std::string(60, 'b') / "data";
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(InstanceTest, SecondClaimAsksTheFirstToPresentAndTouchesNothing) {
  TempDir base;
  for (const fs::path& folder : {base.path() / "short", long_folder(base)}) {
    SCOPED_TRACE(folder.string());
    std::atomic<int> presented{0};
    auto first = claim_instance(folder, "prog", [&] { ++presented; });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->lock);
    EXPECT_EQ(mode_of(folder / "prog.sock") & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(mode_of(folder / "prog.sock")));
    const auto socket_type = fs::status(folder / "prog.sock").type();
    const auto lock_time = fs::last_write_time(folder / "prog.lock");

    const auto started = std::chrono::steady_clock::now();
    auto second = claim_instance(folder, "prog", [] { ADD_FAILURE() << "the second never listens"; });
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->lock);
    EXPECT_TRUE(second->presented);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(presented, 1);
    EXPECT_EQ(fs::status(folder / "prog.sock").type(), socket_type) << "the first's socket stays";
    EXPECT_EQ(fs::last_write_time(folder / "prog.lock"), lock_time);

    // Once the first lets go, the folder can be claimed again (its stale socket file replaced).
    first->lock.reset();
    auto again = claim_instance(folder, "prog", nullptr);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->lock);
  }
}

TEST(InstanceTest, AnotherFolderRunsSideBySide) {
  TempDir a, b;
  auto first = claim_instance(a.path(), "prog", nullptr);
  auto other = claim_instance(b.path(), "prog", nullptr);
  ASSERT_TRUE(first && other);
  EXPECT_TRUE(first->lock);
  EXPECT_TRUE(other->lock);
}

TEST(InstanceTest, HolderThatDoesNotAnswerStillKeepsTheFolder) {
  TempDir dir;
  // A holder whose socket is gone (it could not listen): the lock alone keeps a second one out.
  auto first = claim_instance(dir.path(), "prog", nullptr);
  ASSERT_TRUE(first && first->lock);
  fs::remove(dir / "prog.sock");
  auto second = claim_instance(dir.path(), "prog", nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->lock);
  EXPECT_FALSE(second->presented);

  // A stranger's request that is not the expected one is not answered and presents nothing.
  std::atomic<int> presented{0};
  TempDir other;
  auto holder = claim_instance(other.path(), "prog", [&] { ++presented; });
  ASSERT_TRUE(holder && holder->lock);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (other / "prog.sock").string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, "quit\n", 5, MSG_NOSIGNAL), 5);
  char buf[8];
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "closed without an answer";
  ::close(fd);
  EXPECT_EQ(presented, 0);
}

}  // namespace
}  // namespace kestrimon::platform
