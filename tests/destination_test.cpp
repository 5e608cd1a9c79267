// What becomes of an existing destination: a source that cannot be read
// leaves it alone, blocks reserved past its end go, and a kernel setting
// that looks like a file keeps its mode.

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "loopfs.hpp"

namespace dravel_test {
namespace {

// A directory opens as a source but gives no bytes: the run fails before
// the destination is touched. One the run made stays empty with the mode
// the create gave it; one that was there keeps its bytes and mode.
class DirectorySourceTest : public DravelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DirectorySourceTest, LeavesTheDestinationAsTheOpenLeftIt) {
  const bool existing = GetParam();
  fs::create_directory(path("sub"));
  if (existing) write_file(path("dst"), "keep me", 0600);

  const Outcome r = dravel({.args = {"sub", "dst"}, .umask = 027});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress("sub", "dst"));
  EXPECT_EQ(r.err, "panic: read sub: is a directory\n");
  EXPECT_EQ(read_file(path("dst")), existing ? "keep me" : "");
  EXPECT_EQ(mode_of(path("dst")), existing ? 0600U : 0640U);
}

INSTANTIATE_TEST_SUITE_P(Destinations, DirectorySourceTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "existing" : "created");
                         });

// A run that fails before it has a byte to write leaves an existing
// destination as it was, its length included. Old bytes past the source's
// end are cut before the copy only where the cut can be made; and a source
// that tells its length only by its end tells none by failing at once.
TEST_F(DravelTest, DestinationThatCannotBeCutIsLeftAsItWas) {
  // A file sealed against shrinking, reached by its name under /proc.
  const std::string old = pattern_bytes(100000, 14);
  const int fd = ::memfd_create("dravel-dst", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0) << "memfd_create: " << std::strerror(errno);
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ASSERT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0) << std::strerror(errno);
  write_file(path("src"), pattern_bytes(5000, 15));
  const std::string dst = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);

  const Outcome r = dravel({"src", dst});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress("src", dst));
  EXPECT_EQ(r.err, "panic: write " + dst + ": operation not permitted\n");
  EXPECT_TRUE(read_file(dst) == old) << "the destination changed";
}

TEST_F(StraceTest, StreamSourceFailingAtOnceLeavesTheDestinationAsItWas) {
  const std::string old = pattern_bytes(100000, 16);
  write_file(path("dst"), old);
  ASSERT_EQ(::mkfifo(path("src").c_str(), 0644), 0);
  Helper writer([&] { return write_fifo(path("src"), pattern_bytes(5000, 17)); });
  std::vector<std::string> injections = plain_io;
  injections.push_back(sys::read("error=EIO:when=1"));

  const Outcome r =
      dravel({.args = {"src", "dst"}, .wrapper = strace_with(injections, {path("src")})});

  writer.finish(std::chrono::seconds{5});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress("src", "dst"));
  EXPECT_EQ(r.err, "panic: read src: input/output error\n");
  EXPECT_TRUE(read_file(path("dst")) == old) << "the destination changed";
}

// A destination may hold blocks reserved past its end (by fallocate, or
// another tool); after the copy it holds only what it needs, whether it
// was empty or not, dense or sparse itself, and whether the source is
// dense or has holes (where the blocks, once inside the new length, would
// fill them, and where the copy's block count can no longer show them).
struct ReservedCase {
  const char* name;
  off_t src_size;
  std::vector<Extent> src_data;  // the rest of the source is holes
  off_t old_size;
  std::vector<Extent> old_data;  // the rest of the old destination is holes
  off_t reserve;                 // bytes reserved past the old end
  friend void PrintTo(const ReservedCase& c, std::ostream* os) { *os << c.name; }
};

class ReservedPastTheEndTest : public DravelTest,
                               public ::testing::WithParamInterface<ReservedCase> {};

TEST_P(ReservedPastTheEndTest, GivesTheBlocksBack) {
  const ReservedCase& c = GetParam();
  make_sparse(path("src"), c.src_size, c.src_data);
  make_sparse(path("dst"), c.old_size, c.old_data);
  const blkcnt_t before = blocks_of(path("dst"));
  const int fd = ::open(path("dst").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const int reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, c.old_size, c.reserve);
  const int err = errno;
  ::close(fd);
  if (reserved < 0) GTEST_SKIP() << "cannot reserve blocks here: " << std::strerror(err);
  ASSERT_GE((blocks_of(path("dst")) - before) * 512, c.reserve) << "nothing was reserved";

  const Outcome r = dravel({"src", "dst"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(path("dst")) == read_file(path("src")));
  EXPECT_LE(blocks_of(path("dst")) * 512, blocks_of(path("src")) * 512 + 16 * 1024)
      << "reserved blocks kept";
  // The count leaves room for a filesystem's own blocks; asked where its
  // blocks are, it shows none past the end of the block that holds the
  // last byte, a single reserved one included.
  struct stat st = {};
  ASSERT_EQ(::stat(path("dst").c_str(), &st), 0);
  const off_t block = std::max<off_t>(st.st_blksize, 512);
  const off_t past = bytes_mapped_from(path("dst"), (st.st_size + block - 1) / block * block);
  if (past >= 0) {
    EXPECT_EQ(past, 0) << "blocks mapped past the end";
  }
}

INSTANTIATE_TEST_SUITE_P(
    OldContents, ReservedPastTheEndTest,
    ::testing::Values(
        ReservedCase{"empty", 30, {{0, 30}}, 0, {}, 8 * MiB},
        ReservedCase{"shorter_than_the_source", 30, {{0, 30}}, 3, {{0, 3}}, 8 * MiB},
        ReservedCase{"shorter_than_a_sparse_source",
                     4 * MiB,
                     {{0, 4096}, {3 * MiB, 4096}},
                     3,
                     {{0, 3}},
                     8 * MiB},
        ReservedCase{"as_long_as_a_sparse_source",
                     4 * MiB,
                     {{0, 64 << 10}},
                     4 * MiB,
                     {{0, 4 * MiB}},
                     2 * MiB},
        ReservedCase{"sparse_and_shorter_than_a_sparse_source",
                     6 * MiB,
                     {{4032 << 10, 64 << 10}},
                     4 * MiB,
                     {{0, 4096}},
                     MiB},
        // A source of whole blocks (4 KiB on ext4), so that
        // one block past its end is one too many.
        ReservedCase{"block_aligned_as_long_one_block", 8192, {{0, 8192}}, 8192, {{0, 8192}}, 4096},
        ReservedCase{
            "block_aligned_shorter_two_blocks", 8192, {{0, 8192}}, 4096, {{0, 4096}}, 8192},
        ReservedCase{"sparse_and_longer_than_the_source",
                     3 * MiB,
                     {{0, 3 * MiB}},
                     4 * MiB,
                     {{0, 4096}},
                     2 * MiB}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy cut short by a file-size limit gives back the blocks it reserved
// for the rest, though the old destination's holes hide them from its
// block count.
TEST_F(DravelTest, FailedCopyGivesBackItsReservation) {
  write_file(path("src"), pattern_bytes(5 * MiB, 3));
  make_sparse(path("dst"), 4 * MiB, {{0, 4096}});

  const Outcome r = dravel({.args = {"src", "dst"}, .file_size_limit = MiB});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: write dst: file too large\n");
  EXPECT_EQ(fs::file_size(path("dst")), static_cast<std::uintmax_t>(4 * MiB));
  EXPECT_LE(blocks_of(path("dst")) * 512, MiB + 64 * 1024) << "the reservation was kept";
}

// Kernel settings (sysfs, procfs, cgroup...) take the bytes, but making
// one 0755 would open a root-only setting to everybody. Each test checks
// that its stand-in lives on the file system it stands for.
// Not in every <linux/magic.h>.
constexpr unsigned long mqueue_magic = 0x19800202;

bool on_file_system(const fs::path& path, unsigned long magic) {
  struct statfs st = {};
  return ::statfs(path.c_str(), &st) == 0 && static_cast<unsigned long>(st.f_type) == magic;
}

// Writes `value` into the setting with dravel and checks that it took the
// bytes and kept its mode.
void expect_setting_takes(const fs::path& dir, const fs::path& setting, const std::string& value) {
  const fs::path source = dir / "value";
  write_file(source, value);
  const mode_t mode = mode_of(setting);

  const Outcome r = run({.args = {source.string(), setting.string()}}, dir);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(source.string(), setting.string()) + "done.\n");
  EXPECT_EQ(read_file(setting), value);
  EXPECT_EQ(mode_of(setting), mode) << "the mode of " << setting << " changed";
}

// An attribute of a loop device of the test's own: it reports a length of
// 4096 bytes, and root may change its mode. Its own value is written back,
// and its mode is put back should a faulty run change it, so that nothing
// outlives the test.
TEST_F(DravelTest, SysfsAttributeTakesTheBytesAndKeepsItsMode) {
  const LoopFs loop(FsKind::ext4, 32 * MiB);
  if (!loop.ok()) GTEST_SKIP() << "no loop device of our own: " << loop.why_not();
  const fs::path attribute =
      fs::path("/sys/block") / fs::path(loop.device()).filename() / "queue" / "read_ahead_kb";
  const std::string value = read_file(attribute);
  if (value.empty()) GTEST_SKIP() << attribute << " is missing or empty here";
  ASSERT_TRUE(on_file_system(attribute, SYSFS_MAGIC)) << attribute << " is not on sysfs";
  const mode_t mode = mode_of(attribute);

  expect_setting_takes(dir_, attribute, value);

  ::chmod(attribute.c_str(), mode);
}

// A fresh group of our own in each cgroup hierarchy, removed afterwards;
// version 2 and version 1 hierarchies are different file systems.
class CgroupSettingTest : public DravelTest {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a cgroup";
  }
  void TearDown() override {
    for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) ::rmdir(it->c_str());
    if (!mounted_.empty() && ::umount2(mounted_.c_str(), 0) < 0)
      ::umount2(mounted_.c_str(), MNT_DETACH);
    DravelTest::TearDown();
  }

  // Makes a group in the hierarchy mounted at `root` and writes a setting
  // of it, one every cgroup of that version has. False, with the reason,
  // when no group can be made there.
  bool check_hierarchy(const fs::path& root, std::string& why_not) {
    struct statfs st = {};
    if (::statfs(root.c_str(), &st) < 0) {
      why_not = std::string("statfs: ") + std::strerror(errno);
      return false;
    }
    const auto type = static_cast<unsigned long>(st.f_type);
    if (type != CGROUP_SUPER_MAGIC && type != CGROUP2_SUPER_MAGIC) {
      why_not = "not a cgroup file system";
      return false;
    }
    const bool v2 = type == CGROUP2_SUPER_MAGIC;
    const fs::path group =
        root / ("dravel-test-" + std::to_string(::getpid()) + "-" + std::to_string(groups_.size()));
    if (::mkdir(group.c_str(), 0755) < 0) {
      why_not = std::string("cannot make a group: ") + std::strerror(errno);
      return false;
    }
    groups_.push_back(group);
    const fs::path setting = group / (v2 ? "cgroup.max.depth" : "notify_on_release");
    if (::chmod(setting.c_str(), 0600) < 0) {
      ADD_FAILURE() << "cannot chmod " << setting << ": " << std::strerror(errno);
      return true;
    }
    SCOPED_TRACE(setting.string());
    expect_setting_takes(dir_, setting, v2 ? "7\n" : "1\n");
    return true;
  }

  std::vector<fs::path> groups_;
  fs::path mounted_;
};

// Where the cgroup hierarchies are mounted, each hierarchy once.
std::vector<fs::path> mounted_cgroup_hierarchies() {
  std::vector<fs::path> roots;
  std::vector<dev_t> seen;
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS... - TYPE SOURCE ...
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    const auto dash = std::find(words.begin(), words.end(), "-");
    if (words.size() < 5 || dash == words.end() || dash + 1 == words.end()) continue;
    if (dash[1] != "cgroup" && dash[1] != "cgroup2") continue;
    // Spaces and the like are written as \ooo.
    std::string point;
    for (std::size_t i = 0; i < words[4].size(); ++i) {
      if (words[4][i] == '\\' && i + 3 < words[4].size()) {
        point += static_cast<char>(std::stoi(words[4].substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        point += words[4][i];
      }
    }
    struct stat st = {};
    if (::stat(point.c_str(), &st) < 0 ||
        std::find(seen.begin(), seen.end(), st.st_dev) != seen.end())
      continue;
    seen.push_back(st.st_dev);
    roots.emplace_back(point);
  }
  return roots;
}

TEST_F(CgroupSettingTest, EveryMountedHierarchy) {
  std::string skipped;
  int checked = 0;
  for (const fs::path& root : mounted_cgroup_hierarchies()) {
    std::string why_not;
    if (check_hierarchy(root, why_not)) {
      ++checked;
    } else {
      skipped += "\n  " + root.string() + ": " + why_not;
    }
  }
  if (checked == 0) GTEST_SKIP() << "no cgroup hierarchy to make a group in" << skipped;
  if (!skipped.empty()) std::cout << "not checked:" << skipped << "\n";
}

// Version 1 hierarchies are gone from many systems: a named one without
// controllers, mounted here, stands in.
TEST_F(CgroupSettingTest, PrivateVersion1Hierarchy) {
  const fs::path mnt = path("cgroup-v1");
  fs::create_directory(mnt);
  const std::string options = "none,name=dravel-test-" + std::to_string(::getpid());
  if (::mount("cgroup", mnt.c_str(), "cgroup", 0, options.c_str()) < 0)
    GTEST_SKIP() << "cannot mount a cgroup version 1 hierarchy (" << options
                 << "): " << std::strerror(errno);
  mounted_ = mnt;
  ASSERT_TRUE(on_file_system(mnt, CGROUP_SUPER_MAGIC)) << mnt << " is not a cgroup v1 mount";
  std::string why_not;
  EXPECT_TRUE(check_hierarchy(mnt, why_not)) << why_not;
}

// A tracing instance of the test's own, on a private mount of tracefs: its
// files are settings of the kernel's tracer.
TEST_F(DravelTest, TracefsFileTakesTheBytesAndKeepsItsMode) {
  const fs::path mnt = path("tracing");
  fs::create_directory(mnt);
  const fs::path instance = mnt / "instances" / ("dravel-test-" + std::to_string(::getpid()));
  // The instance outlives the mount: it goes before the namespace does.
  const PrivateMounts mounts(
      [&]() -> std::string {
        if (::mount("nodev", mnt.c_str(), "tracefs", 0, nullptr) < 0)
          return std::string("cannot mount tracefs: ") + std::strerror(errno);
        if (::mkdir(instance.c_str(), 0755) < 0)
          return std::string("cannot make a tracing instance: ") + std::strerror(errno);
        return "";
      },
      [&] { ::rmdir(instance.c_str()); });
  if (!mounts.why_not().empty()) GTEST_SKIP() << mounts.why_not();
  const fs::path setting = mounts.at(instance / "tracing_on");
  ASSERT_TRUE(on_file_system(setting, TRACEFS_MAGIC)) << setting << " is not on tracefs";
  ASSERT_EQ(::chmod(setting.c_str(), 0640), 0) << std::strerror(errno);
  const std::string value = read_file(setting);
  ASSERT_FALSE(value.empty()) << setting << " reads empty";

  expect_setting_takes(dir_, setting, value);
}

// A POSIX message queue is a file of the kernel's mqueue filesystem: the
// mode of one that was there says who may use the queue, and stays; one
// that dravel itself creates is its own, and ends 0755 like any file it
// makes. A private mount in an IPC namespace of the test's own stands in,
// so that the queue goes with it.
class MessageQueueTest : public DravelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MessageQueueTest, ExistingKeepsItsModeCreatedEnds0755) {
  const bool existing = GetParam();
  const fs::path mnt = path("mq");
  fs::create_directory(mnt);
  const fs::path queue = mnt / "queue";
  const PrivateMounts mounts([&]() -> std::string {
    if (::mount("none", mnt.c_str(), "mqueue", 0, nullptr) < 0)
      return std::string("cannot mount mqueue: ") + std::strerror(errno);
    if (!existing) return "";
    const int fd = ::open(queue.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return std::string("cannot make a message queue: ") + std::strerror(errno);
    ::close(fd);
    return "";
  });
  if (!mounts.why_not().empty()) GTEST_SKIP() << mounts.why_not();
  ASSERT_EQ(fs::exists(mounts.at(queue)), existing);
  write_file(path("empty"), "");
  const std::string dst = mounts.at(queue).string();

  const Outcome r = dravel({"empty", dst});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("empty", dst) + "done.\n");
  ASSERT_TRUE(on_file_system(dst, mqueue_magic)) << dst << " is not a message queue";
  EXPECT_EQ(mode_of(dst), existing ? 0600U : 0755U);
}

INSTANTIATE_TEST_SUITE_P(Queues, MessageQueueTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "existing" : "created");
});

}  // namespace
}  // namespace dravel_test
