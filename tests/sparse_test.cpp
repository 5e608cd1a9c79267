// Sources with holes: the copy holds the same bytes, keeps the holes as
// holes, and leaves none of an old destination's bytes where the source has
// a hole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "loopfs.hpp"

namespace dravel_test {
namespace {

struct SparseCase {
  const char* name;
  off_t size;
  std::vector<Extent> extents;
  friend void PrintTo(const SparseCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<SparseCase> shapes = {
    {"leading_hole", 3 * MiB, {{2 * MiB, 65536}, {2 * MiB + 131072, 1000}}},
    {"middle_hole", 4 * MiB, {{0, 65536}, {3 * MiB, 4096}, {4 * MiB - 4096, 4096}}},
    {"trailing_hole", 5 * MiB, {{0, 100000}}},
    {"all_hole", 6 * MiB, {}},
    {"many_extents", 4 * MiB, {{0, 4096}, {MiB, 4096}, {2 * MiB, 4096}, {3 * MiB, 4096}}},
};

enum class OldDestination { none, longer_full, shorter_full };

class SparseTest : public DravelTest,
                   public ::testing::WithParamInterface<std::tuple<SparseCase, OldDestination>> {};

TEST_P(SparseTest, SameBytesAndHolesStayHoles) {
  const auto& [shape, old] = GetParam();
  make_sparse(path("src"), shape.size, shape.extents);
  if (old == OldDestination::longer_full)
    write_file(path("dst"), std::string(shape.size + 3 * MiB, '\xaa'));
  if (old == OldDestination::shorter_full)
    write_file(path("dst"), std::string(shape.size / 2, '\x55'));

  const Outcome r = dravel({"src", "dst"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  EXPECT_EQ(fs::file_size(path("dst")), static_cast<std::uintmax_t>(shape.size));
  EXPECT_TRUE(read_file(path("dst")) == read_file(path("src"))) << "content differs";
  EXPECT_EQ(mode_of(path("dst")), 0755U);
  // Holes stay holes and an old destination's blocks are let go, so every
  // destination ends up about as small as the source.
  EXPECT_LE(blocks_of(path("dst")), 2 * blocks_of(path("src")) + 8);
}

std::string sparse_case_name(
    const ::testing::TestParamInfo<std::tuple<SparseCase, OldDestination>>& info) {
  static const char* const old_names[] = {"new", "over_longer", "over_shorter"};
  return std::string(std::get<0>(info.param).name) + "_" +
         old_names[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Shapes, SparseTest,
                         ::testing::Combine(::testing::ValuesIn(shapes),
                                            ::testing::Values(OldDestination::none,
                                                              OldDestination::longer_full,
                                                              OldDestination::shorter_full)),
                         sparse_case_name);

// One hole block, then a last block of a few bytes: the file has as many
// blocks as its size rounded down to whole blocks, and only a test of
// blocks against the exact size sees its hole.
TEST_F(DravelTest, HoleBeforeAShortLastBlockStaysAHole) {
  make_sparse(path("src"), 4099, {{4096, 3}});
  ASSERT_LT(blocks_of(path("src")) * 512, 4099) << "the source's hole was filled";

  const Outcome r = dravel({"src", "dst"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(path("dst")) == read_file(path("src")));
  EXPECT_EQ(blocks_of(path("dst")), blocks_of(path("src"))) << "the hole was written";
}

// A data range is copied exactly, and no further: one longer than the
// 128 KiB read at a time, followed by a hole, must not spill zeros into
// the hole, also where reads are interrupted.
struct RangeCase {
  const char* name;
  std::vector<std::string> injections;
  friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
};

class SparseRangeTest : public StraceTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(SparseRangeTest, DataRangesEndWhereTheHolesBegin) {
  const RangeCase& c = GetParam();
  // 128 KiB and one page more, then 2 MiB of hole.
  make_sparse(path("src"), 4 * MiB, {{MiB, 135168}, {3 * MiB + 8192, 4096}});

  const Outcome r = dravel(
      {.args = {"src", "dst"},
       .wrapper = c.injections.empty() ? std::vector<std::string>{}
                                       : strace_with(c.injections, {path("src"), path("dst")})});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(path("dst")) == read_file(path("src"))) << "content differs";
  EXPECT_LE(blocks_of(path("dst")), blocks_of(path("src")) + 16) << "zeros written into a hole";
}

INSTANTIATE_TEST_SUITE_P(Reads, SparseRangeTest,
                         ::testing::Values(RangeCase{"plain", {}},
                                           RangeCase{"reads_interrupted",
                                                     {sys::read("error=EINTR:when=1..3")}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Across file systems holes stay holes too. The source is on a tmpfs of the test's own.
TEST_F(DravelTest, SparseSourceOnAnotherFilesystem) {
  const LoopFs other(FsKind::tmpfs, 64 * MiB);
  if (!other.ok()) GTEST_SKIP() << "tmpfs: " << other.why_not();
  const fs::path src = other.root() / "src";
  make_sparse(src, 8 * MiB, {{MiB, 65536}, {5 * MiB, 3000}});
  struct stat src_st = {};
  struct stat dir_st = {};
  ASSERT_EQ(::stat(src.c_str(), &src_st), 0);
  ASSERT_EQ(::stat(dir_.c_str(), &dir_st), 0);
  if (src_st.st_dev == dir_st.st_dev)
    GTEST_SKIP() << src << " and " << dir_ << " are on the same file system";
  if (src_st.st_blocks >= src_st.st_size / 512)
    GTEST_SKIP() << "tmpfs gives the source no holes here";

  const Outcome r = dravel({src.string(), "dst"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(src.string(), "dst") + "done.\n");
  EXPECT_TRUE(read_file(path("dst")) == read_file(src));
  EXPECT_LE(blocks_of(path("dst")), 2 * blocks_of(src) + 8);
}

}  // namespace
}  // namespace dravel_test
