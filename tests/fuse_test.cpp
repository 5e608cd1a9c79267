// Copies to and from a FUSE filesystem of the tests' own (fusefix.cpp)
// that misbehaves as some real drivers do: it puts a file's old length
// back, refuses a cut that changes nothing, shows blocks an empty file does
// not have, cannot say where data lies or says it lies everywhere, or
// cannot punch a hole. Whatever the driver does, DST must end with SRC's
// bytes and length, holding no more blocks than SRC's data needs, or the
// run must fail with one line; never a wrong copy reported as done.
//
// The filesystem is mounted in a mount namespace of the test's own, so
// nothing of it reaches the host, and it goes however the test ends. Its
// files live in a backing directory of the test's, where their bytes and
// blocks are seen as they are.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fusefs.hpp"
#include "fusemount.hpp"
#include "harness.hpp"

namespace dravel_test {
namespace {

// Which file of the copy lives on the misbehaving filesystem.
enum class OnFuse { src, dst };
// What a sound program does there: a complete copy, or one line saying the
// length could not be set.
enum class Ends { done, length_fails };

struct FuseCase {
  const char* name;
  std::vector<std::string> switches;
  OnFuse on_fuse;
  off_t size;                // SRC's length
  std::vector<Extent> data;  // SRC's data; the rest is holes
  off_t old_size;            // of an existing DST; -1: none
  Ends ends = Ends::done;
  // Old bytes, from DST's start, that may stay as blocks of zeros where
  // neither a punch nor a cut frees them.
  off_t kept_old = 0;
  // SRC's length once a --resize-at switch has changed it; -1: unchanged.
  off_t resized = -1;
  // DST's length where SRC was cut below the bytes already copied: those
  // bytes, as they were read, stay; -1: DST ends as SRC does.
  off_t kept_read = -1;
  friend void PrintTo(const FuseCase& c, std::ostream* os) { *os << c.name; }
};

class FuseTest : public DravelTest, public ::testing::WithParamInterface<FuseCase> {};

TEST_P(FuseTest, LeavesSourceBytesLengthAndOnlyDataBlocks) {
  const FuseCase& c = GetParam();
  if (const std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;
  std::ostringstream shape;
  shape << c.size << " bytes, data";
  for (const Extent& e : c.data) shape << " " << e.offset << "+" << e.length;
  shape << ", old destination " << c.old_size;
  SCOPED_TRACE(shape.str());

  const fs::path backing = path("backing");
  const fs::path mnt = path("mnt");
  fs::create_directory(backing);
  fs::create_directory(mnt);
  // Both files are made in their own directories, then one is reached
  // through the mount.
  const fs::path src_file = (c.on_fuse == OnFuse::src ? backing : dir_) / "src";
  const fs::path dst_file = (c.on_fuse == OnFuse::dst ? backing : dir_) / "dst";
  make_sparse(src_file, c.size, c.data);
  const std::string original = read_file(src_file);
  if (c.old_size >= 0)
    write_file(dst_file, pattern_bytes(static_cast<std::size_t>(c.old_size), 14));
  const FuseMount fuse(backing, mnt, c.switches);
  if (!fuse.why_not().empty()) GTEST_SKIP() << fuse.why_not();
  const fs::path src = c.on_fuse == OnFuse::src ? fuse.at("src") : src_file;
  const fs::path dst = c.on_fuse == OnFuse::dst ? fuse.at("dst") : dst_file;
  ASSERT_NE(device_of(fuse.at("")), device_of(backing)) << "the fixture is not mounted";
  for (const std::string& flag : c.switches)
    ASSERT_EQ(misbehaviour_missing(flag, fuse.at("probe")), "") << "the fixture's " << flag;

  const Outcome r = dravel({src.string(), dst.string()});

  if (c.ends == Ends::length_fails) {
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, progress(src.string(), dst.string()));
    EXPECT_EQ(r.err, "panic: write " + dst.string() + ": input/output error\n");
    // Every byte went in; only the length is wrong.
    EXPECT_TRUE(read_file(dst_file).substr(0, static_cast<std::size_t>(c.size)) ==
                read_file(src_file))
        << "DST does not start with SRC's bytes";
    return;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(src.string(), dst.string()) + "done.\n");
  EXPECT_EQ(r.err, "");
  // What the copy left, seen past the filesystem that misbehaves.
  struct stat src_st = {};
  struct stat dst_st = {};
  ASSERT_EQ(::stat(src_file.c_str(), &src_st), 0);
  const int fd = ::open(dst_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << dst_file << ": " << std::strerror(errno);
  ::fsync(fd);
  ASSERT_EQ(::fstat(fd, &dst_st), 0);
  ::close(fd);
  // A source that changed during the copy is copied as it ended, but for
  // the bytes it gave before it was cut below them.
  const off_t src_size = c.resized >= 0 ? c.resized : c.size;
  ASSERT_EQ(src_st.st_size, src_size) << "the source was not resized during the copy";
  const off_t size = c.kept_read >= 0 ? c.kept_read : src_size;
  EXPECT_EQ(dst_st.st_size, size) << "DST does not end where SRC's bytes did";
  const std::string expected = c.kept_read >= 0
                                   ? original.substr(0, static_cast<std::size_t>(c.kept_read))
                                   : read_file(src_file);
  EXPECT_TRUE(read_file(dst_file) == expected) << "DST's bytes differ from SRC's";
  EXPECT_EQ(dst_st.st_mode & 07777, 0755U);
  // As many blocks as the source, which may count a block of its own
  // bookkeeping, or as the data needs in blocks of DST's filesystem, with
  // the old bytes that could not be freed.
  std::vector<Extent> held;
  if (c.kept_old > 0) held.push_back({0, static_cast<std::size_t>(c.kept_old)});
  for (const Extent& e : c.data) {
    const off_t end = std::min<off_t>(e.offset + static_cast<off_t>(e.length), size);
    if (e.offset < end) held.push_back({e.offset, static_cast<std::size_t>(end - e.offset)});
  }
  if (size > c.size) held.push_back({c.size, static_cast<std::size_t>(size - c.size)});
  const off_t most = std::max<off_t>(
      src_st.st_blocks * 512, bytes_of_blocks(held, std::max<off_t>(dst_st.st_blksize, 512)));
  EXPECT_LE(dst_st.st_blocks * 512, most) << "DST holds blocks where SRC has holes";
  EXPECT_EQ(data_outside(dst_file, held, std::max<off_t>(dst_st.st_blksize, 512)), "");
}

// A sparse source: data, a hole, data, and a hole at the end.
constexpr off_t sparse_size = 2 * MiB;
const std::vector<Extent> sparse_data = {{0, 64 << 10}, {MiB, 64 << 10}};
// Mostly hole: 64 KiB of data at 640 KiB in 2 MiB.
const std::vector<Extent> lone_data = {{640 << 10, 64 << 10}};

const FuseCase fuse_cases[] = {
    // A FAT driver puts the old length back at the write after the cut.
    {"PutBackLengthSmallOverLonger", {"--put-back-length"}, OnFuse::dst, 812, {{0, 812}}, 4357},
    {"PutBackLengthSparseOverLonger",
     {"--put-back-length"},
     OnFuse::dst,
     sparse_size,
     sparse_data,
     3 * MiB},
    // The length cannot be set however often it is cut: no "done.".
    {"LengthNeverHolds", {"--keep-length"}, OnFuse::dst, 812, {{0, 812}}, 4357, Ends::length_fails},
    // A new file shows a cluster, read as blocks past its end, and the cut
    // that would give them back, to the length the file already has, fails.
    {"SameLengthCutRefusedNewFile",
     {"--refuse-same-length-cut", "--cluster-blocks"},
     OnFuse::dst,
     11062,
     {{0, 11062}},
     -1},
    {"SameLengthCutRefusedOverShorter",
     {"--refuse-same-length-cut", "--cluster-blocks"},
     OnFuse::dst,
     11062,
     {{0, 11062}},
     4357},
    // Holes of SRC over old bytes where DST's filesystem cannot punch.
    {"PunchRefusedOverLonger", {"--refuse-punch"}, OnFuse::dst, sparse_size, sparse_data, 3 * MiB},
    {"PunchRefusedOverEqual",
     {"--refuse-punch"},
     OnFuse::dst,
     sparse_size,
     sparse_data,
     sparse_size},
    {"PunchRefusedOverShorter",
     {"--refuse-punch"},
     OnFuse::dst,
     sparse_size,
     sparse_data,
     1536 << 10},
    // The old bytes end inside SRC's first hole: nothing may be written
    // past them.
    {"PunchRefusedOldEndsInHole",
     {"--refuse-punch"},
     OnFuse::dst,
     sparse_size,
     sparse_data,
     100 << 10},
    // Neither a punch nor a cut frees the old bytes: zeros go over them,
    // and not one past their end, into the hole.
    {"PunchAndCutRefusedOldEndsInHole",
     {"--refuse-punch", "--refuse-shrink"},
     OnFuse::dst,
     sparse_size,
     sparse_data,
     100 << 10,
     Ends::done,
     100 << 10},
    {"PunchRefusedAllHoleOverData", {"--refuse-punch"}, OnFuse::dst, 3 * MiB, {}, 3 * MiB},
    // A source whose filesystem does not say where its data lies.
    {"HolesHiddenSource", {"--hide-holes"}, OnFuse::src, sparse_size, lone_data, -1},
    {"HolesHiddenSourceOverData", {"--hide-holes"}, OnFuse::src, sparse_size, lone_data, 3 * MiB},
    {"HolesHiddenSourceAllHole", {"--hide-holes"}, OnFuse::src, 3 * MiB, {}, -1},
    {"SeekDataRefusedSource", {"--refuse-seek-data"}, OnFuse::src, sparse_size, lone_data, -1},
    {"SeekDataRefusedSourceOverData",
     {"--refuse-seek-data"},
     OnFuse::src,
     sparse_size,
     lone_data,
     3 * MiB},
    // A hole reported at the very offset of the data just shown: the
    // rest is read, not asked about again and again.
    {"HoleAtDataSource", {"--hole-at-data"}, OnFuse::src, sparse_size, sparse_data, -1},
    {"HoleAtDataSourceOverData",
     {"--hole-at-data"},
     OnFuse::src,
     sparse_size,
     sparse_data,
     3 * MiB},
    // SEEK_DATA answers the file's start wherever it is asked, before the
    // offset: the copy moves on all the same, and ends.
    {"DataBeforeOffsetSource", {"--data-from-start"}, OnFuse::src, sparse_size, sparse_data, -1},
    {"DataBeforeOffsetSourceOverData",
     {"--data-from-start"},
     OnFuse::src,
     sparse_size,
     sparse_data,
     3 * MiB},
    // SEEK_DATA shows 100 bytes of the hole before the second range as
    // data, from inside a block, and the rest is looked at: each block of
    // zeros, aligned, is still a hole in DST, the one before the data too,
    // over old bytes as well.
    {"DataEarlyInABlockSource", {"--data-early=100"}, OnFuse::src, sparse_size, sparse_data, -1},
    {"DataEarlyInABlockSourceOverData",
     {"--data-early=100"},
     OnFuse::src,
     sparse_size,
     sparse_data,
     3 * MiB},
    // A length given ahead for the holes is refused (FAT through fusefat):
    // the copy is made without it.
    {"GrowRefusedNewFile",
     {"--refuse-grow"},
     OnFuse::dst,
     3 * MiB + 1,
     {{0, 64 << 10}, {2 * MiB, MiB + 1}},
     -1},
    {"GrowRefusedOverShorter",
     {"--refuse-grow"},
     OnFuse::dst,
     3 * MiB + 1,
     {{0, 64 << 10}, {2 * MiB, MiB + 1}},
     MiB},
    // The source changes while it is copied: shrinks into a hole, shrinks
    // inside its data, grows. The copy ends where the source's bytes did,
    // never at the length it had at the start. The third SEEK_DATA or
    // SEEK_HOLE is the search for the second data range.
    {"SourceShrinksIntoAHole",
     {"--resize-at-seek=3:1048576"},
     OnFuse::src,
     8 * MiB,
     {{0, 256 << 10}, {6 * MiB, 64 << 10}},
     -1,
     Ends::done,
     0,
     MiB},
    {"SourceShrinksIntoAHoleOverData",
     {"--resize-at-seek=3:1048576"},
     OnFuse::src,
     8 * MiB,
     {{0, 256 << 10}, {6 * MiB, 64 << 10}},
     9 * MiB,
     Ends::done,
     0,
     MiB},
    {"SourceShrinksInsideItsData",
     {"--resize-at-seek=3:1200000"},
     OnFuse::src,
     2 * MiB,
     {{0, 64 << 10}, {MiB, 512 << 10}},
     -1,
     Ends::done,
     0,
     1200000},
    {"SourceGrows",
     {"--resize-at-seek=3:3145728"},
     OnFuse::src,
     sparse_size,
     sparse_data,
     -1,
     Ends::done,
     0,
     3 * MiB},
    // Shrinks below a data range after it was found, before it is read.
    {"SourceShrinksBeforeItsDataIsRead",
     {"--resize-at-read=1:524288"},
     OnFuse::src,
     MiB + 8192,
     {{MiB, 8192}},
     -1,
     Ends::done,
     0,
     512 << 10},
    // Cut below the bytes already copied, while the copy looks for more
    // data in the hole after them: they stay, as they were read.
    {"SourceCutBelowWhatWasRead",
     {"--resize-at-seek=3:100000"},
     OnFuse::src,
     MiB,
     {{0, 256 << 10}},
     -1,
     Ends::done,
     0,
     100000,
     256 << 10},
    {"SourceCutBelowWhatWasReadOverData",
     {"--resize-at-seek=3:100000"},
     OnFuse::src,
     MiB,
     {{0, 256 << 10}},
     2 * MiB,
     Ends::done,
     0,
     100000,
     256 << 10},
    {"StreamSourceShrinks",
     {"--resize-at-read=2:300000"},
     OnFuse::src,
     MiB,
     {{0, MiB}},
     2 * MiB,
     Ends::done,
     0,
     300000},
};

INSTANTIATE_TEST_SUITE_P(Misbehaviours, FuseTest, ::testing::ValuesIn(fuse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A sparse copy that fails after the destination was given the source's
// length must cut it back; where the filesystem refuses that cut (a
// driver that cannot shorten a file), the failure told is still the
// copy's own, not the refusal that came after it.
class FailedCopyCutRefusedTest : public StraceTest, public ::testing::WithParamInterface<off_t> {};

TEST_P(FailedCopyCutRefusedTest, TellsTheFirstFailure) {
  const off_t old_size = GetParam();
  if (const std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;
  const fs::path backing = path("backing");
  const fs::path mnt = path("mnt");
  fs::create_directory(backing);
  fs::create_directory(mnt);
  make_sparse(path("src"), 2 * MiB - 1, {{100 << 10, 300 << 10}, {1500 << 10, 200 << 10}});
  const std::string old = old_size < 0 ? "" : pattern_bytes(static_cast<std::size_t>(old_size), 9);
  if (old_size >= 0) write_file(backing / "dst", old);
  const FuseMount fuse(backing, mnt, {"--refuse-shrink"});
  if (!fuse.why_not().empty()) GTEST_SKIP() << fuse.why_not();
  ASSERT_NE(device_of(fuse.at("")), device_of(backing)) << "the fixture is not mounted";
  ASSERT_EQ(misbehaviour_missing("--refuse-shrink", fuse.at("probe")), "");
  const std::string dst = fuse.at("dst").string();
  const Outcome r =
      dravel({.args = {path("src").string(), dst},
              .wrapper = strace_with({sys::write("error=EIO:when=2")}, {path("src"), dst})});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress(path("src").string(), dst));
  EXPECT_EQ(r.err, "panic: write " + dst + ": input/output error\n");
  EXPECT_EQ(wrong_after_failure(read_file(backing / "dst"), read_file(path("src")), old, true), "");
}

INSTANTIATE_TEST_SUITE_P(OldLengths, FailedCopyCutRefusedTest, ::testing::Values(-1, 1000),
                         [](const auto& info) {
                           return std::string(info.param < 0 ? "new_file" : "shorter_file");
                         });

}  // namespace
}  // namespace dravel_test
