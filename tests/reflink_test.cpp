// On a copy-on-write filesystem the copy shares the source's extents
// instead of duplicating them. An XFS image with reflink on a loop device
// stands in; the suite skips, saying why, where one cannot be made (not
// root, no loop devices, no mkfs.xfs).

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "harness.hpp"

namespace dravel_test {
namespace {

class ReflinkTest : public DravelTest {
 protected:
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("dravel-xfs-" + std::to_string(::getpid()));
    fs::create_directories(base_ / "mnt");
    const std::string image = (base_ / "xfs.img").string();
    const std::string make = "truncate -s 512M " + image + " && mkfs.xfs -q -m reflink=1 -f " +
                             image + " >/dev/null 2>&1 && mount -o loop " + image + " " +
                             (base_ / "mnt").string() + " 2>/dev/null";
    mounted_ = ::getuid() == 0 && std::system(make.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    if (mounted_) ::umount((base_ / "mnt").c_str());
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  void SetUp() override {
    if (!mounted_) GTEST_SKIP() << "cannot make and mount an XFS image with reflink here";
    dir_ = base_ / "mnt" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Whether every extent of the file is shared with another file.
  static bool all_extents_shared(const fs::path& file) {
    const std::string cmd =
        "filefrag -v " + file.string() +
        " | awk '/^ *[0-9]+:/ { n++; if ($0 ~ /shared/) s++ } END { exit !(n > 0 && n == s) }'";
    return std::system(cmd.c_str()) == 0;
  }

  static inline fs::path base_;
  static inline bool mounted_ = false;
};

TEST_F(ReflinkTest, NewDestinationSharesTheSourceExtents) {
  write_file(path("src"), pattern_bytes(8 * MiB + 123));
  const Outcome r = dravel({"src", "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  EXPECT_TRUE(read_file(path("dst")) == read_file(path("src")));
  EXPECT_EQ(mode_of(path("dst")), 0755U);
  EXPECT_TRUE(all_extents_shared(path("dst")));
}

// Sharing lays the source over the start of an old, longer file; the rest
// must still go.
TEST_F(ReflinkTest, LongerOldDestinationIsCut) {
  write_file(path("src"), pattern_bytes(MiB));
  write_file(path("dst"), std::string(5 * MiB, '\xaa'), 0600);
  const Outcome r = dravel({"src", "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(path("dst")), static_cast<std::uintmax_t>(MiB));
  EXPECT_TRUE(read_file(path("dst")) == read_file(path("src")));
  EXPECT_EQ(mode_of(path("dst")), 0755U);
}

TEST_F(ReflinkTest, SparseSourceKeepsItsHoles) {
  make_sparse(path("src"), 64 * MiB, {{32 * MiB, 65536}});
  const Outcome r = dravel({"src", "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(path("dst")) == read_file(path("src")));
  EXPECT_LE(blocks_of(path("dst")) * 512, 4 * MiB) << "holes were filled";
}

}  // namespace
}  // namespace dravel_test
