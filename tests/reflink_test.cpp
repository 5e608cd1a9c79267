// On a copy-on-write file system the copy shares the source's extents
// instead of duplicating them, whatever the old destination was: XFS with
// reflink and Btrfs images on loop devices stand in. The suite skips,
// saying why, where they cannot be made (not root, no loop devices, a mkfs
// missing) or filefrag is missing.

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness.hpp"
#include "loopfs.hpp"

namespace dravel_test {
namespace {

// Whether every extent of the file is shared with another file.
bool all_extents_shared(const fs::path& file) {
  const std::string cmd =
      "filefrag -v '" + file.string() +
      "' | awk '/^ *[0-9]+:/ { n++; if ($0 ~ /shared/) s++ } END { exit !(n > 0 && n == s) }'";
  return std::system(cmd.c_str()) == 0;
}

bool filefrag_works() {
  static const bool works = std::system("filefrag -v / >/dev/null 2>&1") == 0;
  return works;
}

// A test whose directory lies on the suite's XFS or Btrfs, the first of
// its parameters; skipped, saying why, where that file system cannot be
// made or where why_not() names something else missing.
template <typename Case>
class OnCopyOnWriteFsTest : public DravelTest,
                            public ::testing::WithParamInterface<std::tuple<FsKind, Case>> {
 protected:
  static void TearDownTestSuite() { SharedFs::release_all(); }
  virtual std::string why_not() const { return ""; }
  void SetUp() override {
    LoopFs& fs = SharedFs::get(std::get<0>(this->GetParam()));
    if (!fs.ok()) GTEST_SKIP() << name_of(fs.kind()) << ": " << fs.why_not();
    if (const std::string why = why_not(); !why.empty()) GTEST_SKIP() << why;
    dir_ = fs.root() / "test";
    fs::create_directories(dir_);
  }
};

// "xfs_NAME" for the case NAME on XFS.
template <typename Info>
std::string fs_and_case(const Info& info) {
  return std::string(name_of(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

struct CloneCase {
  std::string name;
  off_t size;
  std::vector<Extent> data;  // empty: all data, no holes
  off_t old_size;            // of the destination; -1: none
  // strace injections, such as a sandbox that filters copy_file_range:
  // sharing must not depend on it
  std::vector<std::string> injections = {};
  friend void PrintTo(const CloneCase& c, std::ostream* os) { *os << c.name; }
};

class ReflinkTest : public OnCopyOnWriteFsTest<CloneCase> {
 protected:
  std::string why_not() const override {
    if (!filefrag_works()) return "filefrag (e2fsprogs) is missing";
    if (!std::get<1>(GetParam()).injections.empty() && !strace_works()) return why_strace_cannot();
    return "";
  }
};

TEST_P(ReflinkTest, DestinationSharesEveryExtentOfTheSource) {
  const CloneCase& c = std::get<1>(GetParam());
  if (c.data.empty()) {
    write_file(path("src"), big_pattern(static_cast<std::size_t>(c.size)));
  } else {
    make_sparse(path("src"), c.size, c.data);
  }
  if (c.old_size >= 0)
    write_file(path("dst"), std::string(static_cast<std::size_t>(c.old_size), '\xaa'), 0600);

  const Outcome r = dravel(
      {.args = {"src", "dst"},
       .wrapper = c.injections.empty()
                      ? std::vector<std::string>{}
                      : strace_with(c.injections, {path("src"), path("dst")}, Fired::maybe)});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(same_bytes(path("dst"), path("src")));
  EXPECT_EQ(mode_of(path("dst")), 0755U);
  EXPECT_TRUE(all_extents_shared(path("dst"))) << "some bytes were copied, not shared";
  EXPECT_LE(blocks_of(path("dst")), blocks_of(path("src"))) << "holes were filled";
}

// Sharing works on whole blocks, but a source's last block may be partial
// when the clone reaches its end: the one case where the destination's
// old length decides whether the kernel takes it.
INSTANTIATE_TEST_SUITE_P(
    OnCopyOnWriteFs, ReflinkTest,
    ::testing::Combine(
        ::testing::Values(FsKind::xfs, FsKind::btrfs),
        ::testing::Values(CloneCase{"new_destination", 8 * MiB + 123, {}, -1},
                          CloneCase{"unaligned_source_over_longer_file", MiB + 123, {}, 5 * MiB},
                          CloneCase{"unaligned_source_over_shorter_file", MiB + 123, {}, 4096},
                          CloneCase{"sparse_source", 64 * MiB, {{32 * MiB, 65536}}, -1},
                          CloneCase{"sparse_source_over_longer_file",
                                    8 * MiB + 77,
                                    {{0, 4096}, {4 * MiB, 65536}},
                                    16 * MiB},
                          CloneCase{"without_copy_file_range",
                                    8 * MiB + 123,
                                    {},
                                    -1,
                                    {sys::copy_file_range("error=ENOSYS")}},
                          CloneCase{"without_copy_file_range_over_longer_file",
                                    MiB + 123,
                                    {},
                                    5 * MiB,
                                    {sys::copy_file_range("error=ENOSYS")}})),
    [](const auto& info) { return fs_and_case(info); });

// A source whose length changes between the look at it and the clone
// (here while the clone waits, delayed): the copy ends where the source
// ends, as it was shared or read, never at the length it had at first, with
// zeros after the bytes or bytes cut off. If the change comes before dravel
// looks at all, the test still holds, only more easily. Blocks reserved
// past the old destination's end are not the clone's: whether the bytes
// were shared or read again, none stays past the end.
struct ChangeCase {
  std::string name;
  off_t size;          // of the source when dravel starts
  off_t resized;       // of the source once changed
  off_t old_size;      // of the destination; -1: none
  off_t reserved = 0;  // past the destination's end, before the copy
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

class CloneOfChangingSourceTest : public OnCopyOnWriteFsTest<ChangeCase> {
 protected:
  std::string why_not() const override { return strace_works() ? "" : why_strace_cannot(); }
};

TEST_P(CloneOfChangingSourceTest, EndsWhereTheSourceDoes) {
  const ChangeCase& c = std::get<1>(GetParam());
  ASSERT_TRUE(write_pattern_file(path("src"), static_cast<std::size_t>(c.size), 31));
  if (c.old_size >= 0) {
    ASSERT_TRUE(write_pattern_file(path("dst"), static_cast<std::size_t>(c.old_size), 32));
  }
  if (c.reserved > 0) {
    ASSERT_TRUE(reserve_past_end(path("dst"), c.reserved));
  }
  ::sync();

  Helper changer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    if (c.resized < c.size) return ::truncate(path("src").c_str(), c.resized) == 0 ? 0 : 1;
    const std::string more = pattern_bytes(static_cast<std::size_t>(c.resized - c.size), 33);
    const int fd = ::open(path("src").c_str(), O_WRONLY | O_APPEND);
    const bool written = fd >= 0 && ::write(fd, more.data(), more.size()) == std::ssize(more);
    if (fd >= 0) ::close(fd);
    return written ? 0 : 1;
  });
  const Outcome r =
      dravel({.args = {"src", "dst"},
              .wrapper = strace_with({sys::ioctl("delay_enter=700000:when=1")}, {path("dst")})});
  ASSERT_EQ(changer.finish(), 0) << "the source could not be changed";

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  EXPECT_EQ(fs::file_size(path("dst")), static_cast<std::uintmax_t>(c.resized));
  EXPECT_TRUE(same_bytes(path("dst"), path("src")));
  const LoopFs& fs = SharedFs::get(std::get<0>(GetParam()));
  fs.sync();
  const off_t block = fs.block_size();
  EXPECT_EQ(bytes_mapped_from(path("dst"), (c.resized + block - 1) / block * block), 0)
      << "blocks past the end";
}

INSTANTIATE_TEST_SUITE_P(
    OnCopyOnWriteFs, CloneOfChangingSourceTest,
    ::testing::Combine(::testing::Values(FsKind::xfs, FsKind::btrfs),
                       ::testing::Values(ChangeCase{"shrinks", 4 * MiB, MiB, -1},
                                         ChangeCase{"grows_over_a_shorter_file", MiB, 3 * MiB,
                                                    4096},
                                         ChangeCase{"shrinks_over_blocks_reserved_past_the_end",
                                                    3 * MiB + 1, 2622297, 585501, 2 * MiB})),
    [](const auto& info) { return fs_and_case(info); });

// The first of the file's extents that FIEMAP does not show shared with
// another file, or that it shows no extent at all; empty when every one
// is shared.
std::string unshared_extent(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file.string() + ": " + std::strerror(errno);
  constexpr std::size_t most = 512;
  std::vector<std::uint64_t> room((sizeof(fiemap) + most * sizeof(fiemap_extent)) / 8 + 1);
  auto* map = reinterpret_cast<fiemap*>(room.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = most;
  const int r = ::ioctl(fd, FS_IOC_FIEMAP, map);
  const int err = errno;
  ::close(fd);
  if (r < 0) return std::string("FIEMAP: ") + std::strerror(err);
  if (map->fm_mapped_extents == 0) return "no extents at all";
  for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
    const fiemap_extent& e = map->fm_extents[i];
    if ((e.fe_flags & FIEMAP_EXTENT_SHARED) == 0)
      return "the extent at " + std::to_string(e.fe_logical) + " (" + std::to_string(e.fe_length) +
             " bytes) is not shared";
  }
  return "";
}

// A clone over a destination that holds blocks reserved past its end (by
// fallocate, or another tool): the reserved blocks go, and every block the
// destination keeps is still shared with the source. A cut that gives them
// back would, on XFS, write into the last, partial block and so unshare it;
// a punch that a signal interrupts is made again.
struct ReservedCloneCase {
  std::string name;
  off_t size;                  // of the source, all data
  off_t old_size;              // of the destination, before its reservation
  std::string injection = "";  // into the destination's calls, as strace takes it
  friend void PrintTo(const ReservedCloneCase& c, std::ostream* os) { *os << c.name; }
};

class CloneOverReservedBlocksTest : public OnCopyOnWriteFsTest<ReservedCloneCase> {
 protected:
  std::string why_not() const override {
    if (!std::get<1>(GetParam()).injection.empty() && !strace_works()) return why_strace_cannot();
    return "";
  }
};

TEST_P(CloneOverReservedBlocksTest, KeepsEveryBlockSharedAndNoneReserved) {
  const ReservedCloneCase& c = std::get<1>(GetParam());
  LoopFs& fs = SharedFs::get(std::get<0>(GetParam()));
  ASSERT_TRUE(write_pattern_file(path("src"), static_cast<std::size_t>(c.size), 41));
  ASSERT_TRUE(write_pattern_file(path("dst"), static_cast<std::size_t>(c.old_size), 42));
  ASSERT_TRUE(reserve_past_end(path("dst"), 8 * MiB)) << "no blocks could be reserved";
  fs.sync();
  ASSERT_GE(bytes_mapped_from(path("dst"), c.old_size), 8 * MiB) << "nothing was reserved";

  const Outcome r =
      dravel({.args = {"src", "dst"},
              .wrapper = c.injection.empty() ? std::vector<std::string>{}
                                             : strace_with({c.injection}, {path("dst")})});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(same_bytes(path("dst"), path("src")));
  fs.sync();
  EXPECT_EQ(unshared_extent(path("dst")), "") << "some bytes were copied, not shared";
  const off_t end = (c.size + fs.block_size() - 1) / fs.block_size() * fs.block_size();
  EXPECT_EQ(bytes_mapped_from(path("dst"), end), 0) << "blocks kept past the end";
}

INSTANTIATE_TEST_SUITE_P(
    OnCopyOnWriteFs, CloneOverReservedBlocksTest,
    ::testing::Combine(::testing::Values(FsKind::xfs, FsKind::btrfs),
                       ::testing::Values(ReservedCloneCase{"shorter_file", MiB + 123, 4096},
                                         ReservedCloneCase{"file_as_long", MiB + 123, MiB + 123},
                                         ReservedCloneCase{"shorter_file_punch_interrupted",
                                                           MiB + 123, 4096,
                                                           sys::fallocate("error=EINTR:when=1")})),
    [](const auto& info) { return fs_and_case(info); });

}  // namespace
}  // namespace dravel_test
