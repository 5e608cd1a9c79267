// What becomes of an existing destination: a source that cannot be read
// leaves it alone, blocks reserved past its end go, and a kernel setting
// that looks like a file keeps its mode.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "harness.hpp"

namespace dravel_test {
namespace {

TEST_F(DravelTest, DirectorySourceLeavesAnExistingDestinationAlone) {
  fs::create_directory(path("sub"));
  write_file(path("dst"), "keep me", 0640);
  const Outcome r = dravel({"sub", "dst"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: read sub: is a directory\n");
  EXPECT_EQ(read_file(path("dst")), "keep me");
  EXPECT_EQ(mode_of(path("dst")), 0640U);
}

// An empty destination may still hold blocks reserved past its end (by
// fallocate, or another tool); after the copy it holds only what it needs.
TEST_F(DravelTest, EmptyDestinationGivesBackBlocksReservedPastItsEnd) {
  write_file(path("src"), "abc");
  const int fd = ::open(path("dst").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const int reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 8 * MiB);
  const int err = errno;
  ::close(fd);
  if (reserved < 0) GTEST_SKIP() << "cannot reserve blocks here: " << std::strerror(err);

  const Outcome r = dravel({"src", "dst"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("dst")), "abc");
  EXPECT_LE(blocks_of(path("dst")) * 512, 64 * 1024) << "reserved blocks kept";
}

// A control file of a fresh cgroup of our own stands in for every kernel
// setting (sysfs, procfs, cgroup...): it takes the bytes, but making it
// 0755 would open a root-only setting to everybody.
class KernelSettingTest : public DravelTest {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make a cgroup";
    const std::string name = "dravel-test-" + std::to_string(::getpid());
    // cgroup v2 first, then v1's pids controller.
    const std::vector<std::pair<fs::path, const char*>> places = {
        {"/sys/fs/cgroup", "cgroup.max.depth"},
        {"/sys/fs/cgroup/unified", "cgroup.max.depth"},
        {"/sys/fs/cgroup/pids", "pids.max"}};
    for (const auto& [root, file] : places) {
      if (::mkdir((root / name).c_str(), 0755) == 0) {
        group_ = root / name;
        setting_ = group_ / file;
        if (fs::exists(setting_)) return;
        ::rmdir(group_.c_str());
        group_.clear();
      }
    }
    GTEST_SKIP() << "no writable cgroup hierarchy here";
  }
  void TearDown() override {
    if (!group_.empty()) ::rmdir(group_.c_str());
    DravelTest::TearDown();
  }

  fs::path group_;
  fs::path setting_;
};

TEST_F(KernelSettingTest, TakesTheBytesAndKeepsItsMode) {
  ASSERT_EQ(::chmod(setting_.c_str(), 0600), 0);
  write_file(path("value"), "7\n");

  const Outcome r = dravel({path("value").string(), setting_.string()});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(path("value").string(), setting_.string()) + "done.\n");
  EXPECT_EQ(read_file(setting_), "7\n");
  EXPECT_EQ(mode_of(setting_), 0600U);
}

// A POSIX message queue is a file of the kernel's mqueue filesystem: its
// mode says who may use the queue. A private mount of it stands in.
TEST_F(DravelTest, MessageQueueKeepsItsMode) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to mount the mqueue filesystem";
  const fs::path mnt = path("mq");
  fs::create_directory(mnt);
  if (::mount("none", mnt.c_str(), "mqueue", 0, nullptr) < 0)
    GTEST_SKIP() << "cannot mount mqueue here: " << std::strerror(errno);
  const fs::path queue = mnt / ("dravel-test-" + std::to_string(::getpid()));
  const int fd = ::open(queue.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) ::close(fd);
  write_file(path("empty"), "");

  const Outcome r = dravel({"empty", queue.string()});
  const mode_t mode = mode_of(queue);
  // The queue lives on in the system after the mount is gone: remove it.
  ::unlink(queue.c_str());
  ::umount2(mnt.c_str(), MNT_DETACH);

  ASSERT_GE(fd, 0) << "cannot make a message queue";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode, 0600U);
}

}  // namespace
}  // namespace dravel_test
