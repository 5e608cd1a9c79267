// Replacing an existing destination: the new bytes go over the old ones,
// in place, from the first byte, and only what lies past the new end is
// cut. So re-installing a file changes nothing a reader or a mapping can
// see where the bytes are the same, one file seen under two names keeps
// its bytes, and a failed run leaves new bytes followed by old ones.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "loopfs.hpp"

namespace dravel_test {
namespace {

// The lengths given to ftruncate on the destination, as strace shows them.
std::vector<long long> cuts_in(const std::string& trace) {
  std::vector<long long> cuts;
  for (const std::string& call : calls_in(trace, sys::ftruncate)) {
    const std::size_t comma = call.find(", ");
    if (comma != std::string::npos) cuts.push_back(std::atoll(call.c_str() + comma + 2));
  }
  return cuts;
}

// Where a destination longer than the source is cut before the copy: at
// the last whole block of its filesystem within the source's length, as
// a cut inside a block would zero the rest of it and write it back.
long long cut_ahead(const fs::path& file, long long length) {
  struct statfs fs = {};
  struct stat st = {};
  if (::statfs(file.c_str(), &fs) < 0 || ::stat(file.c_str(), &st) < 0) return -1;
  const long long block = std::min<long long>(fs.f_bsize, std::max<long long>(st.st_blksize, 512));
  return length / block * block;
}

struct ReplaceCase {
  std::string name;
  std::size_t old_size;
  std::size_t new_size;
  std::vector<long long> cuts;  // the ftruncate calls expected, by length, before cut_ahead()
  friend void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }
};

class ReplaceTest : public StraceTest, public ::testing::WithParamInterface<ReplaceCase> {};

// The same file afterwards (inode, links), the new bytes and nothing else,
// and no cut to length 0 unless the source is empty: on ext4 a file cut to
// 0 and written again is flushed to disk on close, so every replacement
// would wait for the disk.
TEST_P(ReplaceTest, WritesOverTheOldBytesAndCutsOnlyPastTheNewEnd) {
  const ReplaceCase& c = GetParam();
  const std::string data = pattern_bytes(c.new_size, 1);
  write_file(path("src"), data);
  write_file(path("dst"), pattern_bytes(c.old_size, 2), 0600);
  fs::create_hard_link(path("dst"), path("link"));
  struct stat before = {};
  ASSERT_EQ(::stat(path("dst").c_str(), &before), 0);
  const fs::path trace = path("trace");

  const Outcome r =
      dravel({.args = {"src", "dst"},
              .wrapper = strace_tracing(trace, {path("dst")}, {"trace=" + sys::ftruncate.set()})});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  EXPECT_TRUE(read_file(path("dst")) == data) << "content differs";
  EXPECT_TRUE(read_file(path("link")) == data) << "the other name sees other bytes";
  struct stat after = {};
  ASSERT_EQ(::stat(path("dst").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(mode_of(path("dst")), 0755U);
  std::vector<long long> cuts = c.cuts;
  for (long long& cut : cuts) cut = cut_ahead(path("dst"), cut);
  EXPECT_EQ(cuts_in(read_file(trace)), cuts) << read_file(trace);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ReplaceTest,
    ::testing::Values(ReplaceCase{"same_size_small", 4096, 4096, {}},
                      ReplaceCase{"same_size_large", 3 * 131072 + 7, 3 * 131072 + 7, {}},
                      ReplaceCase{"shorter_old", 1000, 300000, {}},
                      ReplaceCase{"shorter_old_grows_past_a_mebibyte", 4096, 3 * MiB, {}},
                      ReplaceCase{"longer_old", 500000, 300000, {300000}},
                      ReplaceCase{"empty_source", 1000, 0, {0}}),
    [](const auto& info) { return info.param.name; });

// A source that is not a regular file tells its length only by its end:
// the old bytes past that end go once the copy is complete.
TEST_F(DravelTest, StreamSourceOverALongerFileEndsWhereTheStreamEnds) {
  const std::string data = pattern_bytes(5000, 6);
  ASSERT_EQ(::mkfifo(path("in").c_str(), 0644), 0);
  write_file(path("dst"), pattern_bytes(100000, 7));
  Helper writer([&] { return write_fifo(path("in"), data); });

  const Outcome r = dravel({"in", "dst"});

  EXPECT_EQ(writer.finish(std::chrono::seconds{5}), 0) << "the writer failed or never ended";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(path("dst")) == data) << read_file(path("dst")).size() << " bytes";
}

// A source on a kernel filesystem claims a size that means nothing (0
// under /proc, 4096 under /sys): a longer destination is cut where the
// source's bytes end, once, and never emptied first.
class PseudoFileSourceTest : public StraceTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(PseudoFileSourceTest, LongerDestinationIsCutOnceWhereTheBytesEnd) {
  const fs::path src = GetParam();
  const std::string data = read_file(src);
  if (data.empty()) GTEST_SKIP() << src << " is missing or empty here";
  write_file(path("dst"), data + pattern_bytes(9000, 8));
  const fs::path trace = path("trace");

  const Outcome r =
      dravel({.args = {src.string(), "dst"},
              .wrapper = strace_tracing(trace, {path("dst")}, {"trace=" + sys::ftruncate.set()})});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(path("dst")) == data);
  EXPECT_EQ(cuts_in(read_file(trace)), std::vector<long long>{static_cast<long long>(data.size())})
      << read_file(trace);
}

INSTANTIATE_TEST_SUITE_P(Files, PseudoFileSourceTest,
                         ::testing::Values("/proc/version",
                                           "/sys/kernel/mm/transparent_hugepage/enabled"),
                         [](const auto& info) {
                           return std::string(info.param).starts_with("/proc") ? "procfs" : "sysfs";
                         });

// Faults injected while a file or a FIFO's bytes are written over old ones.
struct OverOldBytesCase {
  std::string name;
  bool fifo;
  std::vector<std::string> injections;
  std::size_t old_size = 300000;  // of a destination that is a file
  friend void PrintTo(const OverOldBytesCase& c, std::ostream* os) { *os << c.name; }
};

// A full filesystem met while writing over old bytes: when giving up the
// old bytes ahead does not help (or there are none, as in a FIFO), the
// error told is the full filesystem, not what the attempt ran into. The
// file holds the source's first bytes and then old ones, if any are left:
// never zeros up to the source's length, which would look like a copy.

class FullWhileReplacingTest : public StraceTest,
                               public ::testing::WithParamInterface<OverOldBytesCase> {};

TEST_P(FullWhileReplacingTest, TellsTheFullFilesystem) {
  const OverOldBytesCase& c = GetParam();
  const std::string data = pattern_bytes(300000, 9);
  write_file(path("src"), data);
  std::unique_ptr<Helper> reader;
  if (c.fifo) {
    ASSERT_EQ(::mkfifo(path("dst").c_str(), 0644), 0);
    reader = std::make_unique<Helper>([&] { return drain_fifo(path("dst"), path("drained")); });
  } else {
    write_file(path("dst"), pattern_bytes(c.old_size, 10));
  }
  std::vector<std::string> injections = plain_io;
  injections.insert(injections.end(), c.injections.begin(), c.injections.end());

  const Outcome r =
      dravel({.args = {"src", "dst"}, .wrapper = strace_with(injections, {path("dst")})});

  if (reader) {
    EXPECT_EQ(reader->finish(std::chrono::seconds{5}), 0) << "the reader never ended";
  }
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: write dst: no space left on device\n");
  if (c.fifo) return;
  const std::string left = read_file(path("dst"));
  const std::string old = pattern_bytes(c.old_size, 10);
  const auto copied = static_cast<std::size_t>(
      std::mismatch(left.begin(), left.end(), data.begin(), data.end()).first - left.begin());
  EXPECT_LT(copied, data.size()) << "a failed copy left every byte";
  EXPECT_LE(left.size(), old.size()) << "the file grew";
  EXPECT_TRUE(left.substr(copied) == old.substr(copied, left.size() - copied))
      << "after the " << copied << " bytes copied, " << left.size() - copied
      << " bytes are not the old ones";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullWhileReplacingTest,
    ::testing::Values(
        OverOldBytesCase{
            "cut_fails", false, {sys::write("error=ENOSPC:when=2"), sys::ftruncate("error=EIO")}},
        OverOldBytesCase{"full_again_after_the_cut", false, {sys::write("error=ENOSPC:when=2+")}},
        // Longer than the source: cut to its length before the copy.
        OverOldBytesCase{
            "longer_full_again_after_the_cut", false, {sys::write("error=ENOSPC:when=2+")}, 400000},
        OverOldBytesCase{"fifo", true, {sys::write("error=ENOSPC:when=1")}}),
    [](const auto& info) { return info.param.name; });

// A full filesystem met while writing over old bytes, where giving up the
// old bytes ahead makes the room (a copy-on-write filesystem needs room
// for the new extents before it frees the old ones, and a quota counts
// both): the copy goes on from where it stood, with the bytes it already
// had in hand. A stream source cannot give those bytes again.
class RoomWhileReplacingTest : public StraceTest,
                               public ::testing::WithParamInterface<OverOldBytesCase> {};

TEST_P(RoomWhileReplacingTest, GivesUpTheOldBytesAndCopiesExactly) {
  const OverOldBytesCase& c = GetParam();
  const std::string data = pattern_bytes(300000, 12);
  write_file(path("dst"), pattern_bytes(400000, 13));
  std::unique_ptr<Helper> writer;
  if (c.fifo) {
    ASSERT_EQ(::mkfifo(path("src").c_str(), 0644), 0);
    writer = std::make_unique<Helper>([&] { return write_fifo(path("src"), data); });
  } else {
    write_file(path("src"), data);
  }

  const Outcome r =
      dravel({.args = {"src", "dst"}, .wrapper = strace_with(c.injections, {path("dst")})});

  if (writer) {
    EXPECT_EQ(writer->finish(std::chrono::seconds{5}), 0) << "the writer failed or never ended";
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  const std::string got = read_file(path("dst"));
  EXPECT_TRUE(got == data) << got.size() << " bytes, not the source's " << data.size();
}

std::vector<std::string> plain_io_and(const std::string& injection) {
  std::vector<std::string> all = plain_io;
  all.push_back(injection);
  return all;
}

std::vector<std::string> plain_io_and(const std::vector<std::string>& injections) {
  std::vector<std::string> all = plain_io;
  all.insert(all.end(), injections.begin(), injections.end());
  return all;
}

// The second write of a buffer finds the filesystem full, or the quota
// reached, once; or takes nothing, which a regular file does only when
// its device is full; or the cut that makes room fails once for want of
// room itself, as on a full Btrfs. Each time the bytes in hand are
// written where the copy stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoomWhileReplacingTest,
    ::testing::Values(
        OverOldBytesCase{"file_disk_full", false, plain_io_and(sys::write("error=ENOSPC:when=2"))},
        OverOldBytesCase{"file_write_takes_nothing", false,
                         plain_io_and(sys::write("retval=0:when=2"))},
        OverOldBytesCase{"stream_write_takes_nothing", true,
                         plain_io_and(sys::write("retval=0:when=2"))},
        // The first cut takes off what lies past the source's end.
        OverOldBytesCase{"file_room_made_at_the_second_cut", false,
                         plain_io_and({sys::write("error=ENOSPC:when=2"),
                                       sys::ftruncate("error=ENOSPC:when=2")})},
        OverOldBytesCase{"stream_room_made_at_the_second_cut", true,
                         plain_io_and({sys::write("error=ENOSPC:when=2"),
                                       sys::ftruncate("error=ENOSPC:when=1")})},
        OverOldBytesCase{"file_quota", false, plain_io_and(sys::write("error=EDQUOT:when=2"))},
        OverOldBytesCase{"stream_disk_full", true, plain_io_and(sys::write("error=ENOSPC:when=2"))},
        OverOldBytesCase{"stream_quota", true, plain_io_and(sys::write("error=EDQUOT:when=2"))},
        OverOldBytesCase{
            "kernel_copy_disk_full", false, {sys::copy_file_range("error=ENOSPC:when=1")}},
        OverOldBytesCase{
            "kernel_copy_quota", false, {sys::copy_file_range("error=EDQUOT:when=1")}}),
    [](const auto& info) { return info.param.name; });

// Where old bytes under a hole can be neither punched nor cut off, zeros
// are written over them instead; a full filesystem that makes the copy
// give up the old bytes ahead ends the zeros there: past that point a zero
// would take a block where the source has a hole.
TEST_F(StraceTest, ZerosStopWhereTheOldBytesWereGivenUp) {
  make_sparse(path("src"), MiB + 65536, {{0, 65536}, {MiB, 65536}});
  write_file(path("dst"), pattern_bytes(2000000, 11));

  // The first cut makes the longer destination the source's length; the
  // second, at the hole, is refused, and so is its second try. The first
  // zero write passes, the second finds the filesystem full.
  const Outcome r = dravel({.args = {"src", "dst"},
                            .wrapper = strace_with({sys::fallocate("error=EOPNOTSUPP"),
                                                    sys::ftruncate("error=EPERM:when=2..3"),
                                                    sys::write("error=ENOSPC:when=2")},
                                                   {path("dst")})});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(path("dst")) == read_file(path("src")));
  // 64 KiB of data and 128 KiB of zeros before the cut, 64 KiB of data
  // after the hole.
  EXPECT_LE(blocks_of(path("dst")) * 512, 256 * 1024 + 16 * 1024) << "zeros written past the cut";
}

struct FailedRunCase {
  std::string name;
  std::size_t old_size;
  friend void PrintTo(const FailedRunCase& c, std::ostream* os) { *os << c.name; }
};

class FailedReplaceTest : public DravelTest, public ::testing::WithParamInterface<FailedRunCase> {};

// A run stopped by a file-size limit leaves the new bytes up to the limit
// and the old ones after them, never more than the longer of the two.
TEST_P(FailedReplaceTest, LeavesNewBytesFromTheStartThenOldOnes) {
  constexpr std::size_t src_size = 200000;
  constexpr rlim_t limit = 65536;
  const std::string data = pattern_bytes(src_size, 1);
  const std::string old = pattern_bytes(GetParam().old_size, 2);
  write_file(path("src"), data);
  write_file(path("dst"), old);

  const Outcome r = dravel({.args = {"src", "dst"}, .file_size_limit = limit});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: write dst: file too large\n");
  // An old file longer than the source was cut before the copy.
  const auto kept = old.size() > src_size
                        ? static_cast<std::size_t>(cut_ahead(path("dst"), src_size))
                        : old.size();
  std::string expected = data.substr(0, limit);
  if (kept > limit) expected += old.substr(limit, kept - limit);
  EXPECT_TRUE(read_file(path("dst")) == expected)
      << "length " << read_file(path("dst")).size() << ", expected " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(OldLengths, FailedReplaceTest,
                         ::testing::Values(FailedRunCase{"longer_than_source", 300000},
                                           FailedRunCase{"shorter_than_source", 100000},
                                           FailedRunCase{"shorter_than_the_limit", 30000}),
                         [](const auto& info) { return info.param.name; });

// Standard output sent into the destination's own file: "done." must not
// land among the copied bytes, and the progress text written there before
// the copy is overwritten or cut off.
struct OutputCase {
  std::string name;
  std::string redirect;  // shell redirection of dravel's standard output
  std::string dst_arg;
  std::size_t src_size;
  bool dst_exists;
  friend void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }
};

class OutputIntoDestinationTest : public DravelTest,
                                  public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputIntoDestinationTest, DestinationHoldsExactlyTheSource) {
  const OutputCase& c = GetParam();
  const std::string data = pattern_bytes(c.src_size, 3);
  write_file(path("src"), data);
  if (c.dst_exists) write_file(path("dst"), "old bytes of the destination\n");

  const Outcome r = dravel({.args = {"src", c.dst_arg},
                            .wrapper = {"/bin/sh", "-c", "exec \"$@\" " + c.redirect, "sh"}});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "") << "standard output went elsewhere";
  const std::string got = read_file(path("dst"));
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes, expected " << data.size()
                           << "; the last ones: '"
                           << got.substr(got.size() - std::min<std::size_t>(got.size(), 8)) << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Redirections, OutputIntoDestinationTest,
    ::testing::Values(OutputCase{"dev_stdout_long_source", "> dst", "/dev/stdout", 100000, false},
                      OutputCase{"dev_stdout_short_source", "> dst", "/dev/stdout", 10, false},
                      OutputCase{"append_to_existing", ">> dst", "dst", 100000, true},
                      OutputCase{"append_short_source", ">> dst", "dst", 10, true},
                      OutputCase{"append_to_new", ">> dst", "dst", 5000, false}),
    [](const auto& info) { return info.param.name; });

// A sparse source over a longer, dense destination: the old bytes under
// the source's holes must go, and stay holes where the filesystem can
// punch them.
TEST_F(DravelTest, SparseSourceOverOldBytesKeepsItsHoles) {
  make_sparse(path("src"), 4 * MiB, {{2 * MiB, 8192}, {3 * MiB, 100}});
  write_file(path("dst"), std::string(5 * MiB, '\xaa'));

  const Outcome r = dravel({"src", "dst"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(path("dst")) == read_file(path("src")));
  EXPECT_LE(blocks_of(path("dst")), blocks_of(path("src")) + 64) << "old blocks kept under holes";
}

// Where the filesystem cannot punch a hole (NTFS, an encrypted view), the
// old bytes from there on are cut off, since the copy writes every byte
// after it again anyway, and the file gets its length back: the holes stay
// holes. Where even that cut is refused, zeros are written instead, over
// the old bytes only: past the old end, a zero would take a block where
// the source has a hole. Zeros, not what the buffer held last: read and
// write leave the source's data in it.
struct UnpunchedCase {
  std::string name;
  off_t old_size;
  const char* cut;  // the fault of the cuts, as strace takes it; nullptr: none
  friend void PrintTo(const UnpunchedCase& c, std::ostream* os) { *os << c.name; }
};

class UnpunchedHolesTest : public StraceTest,
                           public ::testing::WithParamInterface<UnpunchedCase> {};

TEST_P(UnpunchedHolesTest, ZerosGoOnlyOverOldBytes) {
  const UnpunchedCase& c = GetParam();
  make_sparse(path("src"), 4 * MiB, {{2 * MiB, 8192}, {3 * MiB, 100}});
  write_file(path("dst"), std::string(static_cast<std::size_t>(c.old_size), '\xaa'));
  const fs::path trace = path("trace");

  // strace tampers only with the calls it traces.
  std::vector<std::string> options = {"trace=" + sys::fallocate.set() + "," + sys::ftruncate.set(),
                                      "inject=" + sys::fallocate("error=EOPNOTSUPP")};
  if (c.cut != nullptr) options.push_back("inject=" + sys::ftruncate(c.cut));
  const Outcome r =
      dravel({.args = {"src", "dst"}, .wrapper = strace_tracing(trace, {path("dst")}, options)});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(path("dst")) == read_file(path("src")));
  if (c.old_size >= 2 * MiB) {
    EXPECT_NE(read_file(trace).find(
                  "PUNCH_HOLE, 0, 2097152) = -1 EOPNOTSUPP (Operation not supported) (INJECTED)"),
              std::string::npos)
        << "no hole was punched, so nothing was refused:\n"
        << read_file(trace);
  }
  const auto refused = [&](const Syscall& call) {
    const std::vector<std::string> calls = calls_in(read_file(trace), call);
    return std::any_of(calls.begin(), calls.end(),
                       [](const std::string& text) { return text.ends_with("(INJECTED)"); });
  };
  if (c.cut != nullptr) {
    EXPECT_TRUE(refused(sys::ftruncate)) << "no cut was refused:\n" << read_file(trace);
  }
  // The source's blocks, and zeros over the old bytes at most, only where
  // they could not be cut off.
  const off_t zeros = c.cut != nullptr ? (c.old_size + 4095) / 4096 * 4096 : 0;
  EXPECT_LE(blocks_of(path("dst")) * 512, blocks_of(path("src")) * 512 + zeros + 16384)
      << (c.cut != nullptr ? "zeros written past the old end" : "zeros written over the holes");
}

// With a shorter destination, the first cut gives it the source's length,
// and the second is the one at the first hole. One as long as the source
// needs no cut before the copy: every cut is refused, at each hole.
INSTANTIATE_TEST_SUITE_P(
    OldLengths, UnpunchedHolesTest,
    ::testing::Values(UnpunchedCase{"old_bytes_under_two_holes", 3 * MiB + 4096, nullptr},
                      UnpunchedCase{"old_bytes_under_two_holes_cut_refused", 3 * MiB + 4096,
                                    "error=EPERM:when=2"},
                      UnpunchedCase{"shorter_under_a_longer_hole", MiB, nullptr},
                      UnpunchedCase{"shorter_under_a_longer_hole_cut_refused", MiB,
                                    "error=EPERM:when=2"},
                      UnpunchedCase{"empty", 0, nullptr},
                      // The second hole comes after data read into the buffer.
                      UnpunchedCase{"as_long_every_cut_refused", 4 * MiB, "error=EPERM"}),
    [](const auto& info) { return info.param.name; });

// The last step of a copy sets the destination's length. A cut that would
// change it and fails is a failed copy: the destination does not hold the
// source. A cut to the length the file already has only gives back blocks
// reserved past its end; refused, it must not fail a copy whose bytes are
// all in place. (Whether the blocks still go depends on the filesystem:
// see the stream tests on each.)
struct EndCase {
  std::string name;
  bool stream;           // the source is a pipe
  std::size_t src_size;  // bytes of the source
  std::size_t old_size;  // bytes of the old destination
  off_t reserve;         // blocks reserved past the old end, in bytes
  std::string injection;
  int status;
  std::string err;
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class EndOfCopyTest : public StraceTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndOfCopyTest, LengthIsRightOrTheCopyFails) {
  const EndCase& c = GetParam();
  const std::string data = pattern_bytes(c.src_size, 22);
  write_file(path("dst"), pattern_bytes(c.old_size, 23));
  if (c.reserve > 0) {
    const int fd = ::open(path("dst").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const int reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, c.reserve);
    const int err = errno;
    ::close(fd);
    if (reserved < 0) GTEST_SKIP() << "cannot reserve blocks here: " << std::strerror(err);
  }
  std::unique_ptr<Helper> writer;
  if (c.stream) {
    ASSERT_EQ(::mkfifo(path("src").c_str(), 0644), 0);
    writer = std::make_unique<Helper>([&] { return write_fifo(path("src"), data); });
  } else {
    write_file(path("src"), data);
  }

  const Outcome r = dravel({.args = {"src", "dst"},
                            .wrapper = strace_with({sys::ftruncate(c.injection)}, {path("dst")})});

  if (writer) {
    EXPECT_EQ(writer->finish(std::chrono::seconds{5}), 0) << "the writer failed or never ended";
  }
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  if (c.status != 0) {
    EXPECT_EQ(r.out, progress("src", "dst"));
    return;
  }
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  EXPECT_TRUE(read_file(path("dst")) == data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndOfCopyTest,
    ::testing::Values(EndCase{"stream_over_a_longer_file_cut_fails", true, 1000, 5000, 0,
                              "error=EIO", 2, "panic: write dst: input/output error\n"},
                      // A cut that fails is told by its own error.
                      EndCase{"stream_over_a_longer_file_cut_refused", true, 1000, 5000, 0,
                              "error=EPERM", 2, "panic: write dst: operation not permitted\n"},
                      EndCase{"cut_that_changes_nothing_refused", false, 300000, 300000, 8 * MiB,
                              "error=EPERM", 0, ""},
                      EndCase{"stream_growing_a_reserved_file_cut_refused", true, 300000, 1000,
                              8 * MiB, "error=EIO", 0, ""}),
    [](const auto& info) { return info.param.name; });

// One file seen under two names whose device and inode numbers differ (an
// overlay mount and the directory under it): copying it onto itself must
// leave its bytes as they are.
struct OverlayCase {
  std::string name;
  std::string home;  // where the file is: "lower" or "upper"
  std::string src;   // the names given to dravel, by directory
  std::string dst;
  friend void PrintTo(const OverlayCase& c, std::ostream* os) { *os << c.name; }
};

class OverlayTest : public DravelTest, public ::testing::WithParamInterface<OverlayCase> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
    for (const char* d : {"lower", "upper", "work", "merged"}) fs::create_directory(path(d));
    write_file(path(GetParam().home) / "f", data_);
    const std::string options = "lowerdir=" + path("lower").string() +
                                ",upperdir=" + path("upper").string() +
                                ",workdir=" + path("work").string();
    if (::mount("overlay", path("merged").c_str(), "overlay", 0, options.c_str()) < 0)
      GTEST_SKIP() << "cannot mount an overlay here: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(path("merged").c_str(), MNT_DETACH);
    DravelTest::TearDown();
  }

  const std::string data_ = pattern_bytes(300000, 4);
  bool mounted_ = false;
};

TEST_P(OverlayTest, TheFileKeepsItsBytesUnderBothNames) {
  const OverlayCase& c = GetParam();
  const fs::path src = path(c.src) / "f";
  const fs::path dst = path(c.dst) / "f";
  struct stat s = {};
  struct stat d = {};
  ASSERT_EQ(::stat(src.c_str(), &s), 0);
  ASSERT_EQ(::stat(dst.c_str(), &d), 0);
  if (s.st_dev == d.st_dev && s.st_ino == d.st_ino)
    GTEST_SKIP() << "this overlay shows both names as one file: nothing to test";

  const Outcome r = dravel({src.string(), dst.string()});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(src.string(), dst.string()) + "done.\n");
  EXPECT_TRUE(read_file(src) == data_) << "the source's name lost its bytes";
  EXPECT_TRUE(read_file(dst) == data_) << "the destination's name lost its bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Identities, OverlayTest,
    ::testing::Values(OverlayCase{"merged_to_upper", "upper", "merged", "upper"},
                      OverlayCase{"upper_to_merged", "upper", "upper", "merged"},
                      OverlayCase{"merged_to_lower", "lower", "merged", "lower"}),
    [](const auto& info) { return info.param.name; });

// A running program maps its shared libraries; re-installing one with the
// same bytes (an unchanged library in a build tree) must not pull its
// pages from under it. The reader maps the file as a loader does, reads
// every page again and again and, on x86-64, calls the function at its
// start; a page that lies past the end of the file, even for a moment,
// kills it with SIGBUS. The copy is slowed down under strace, so that a
// moment in which the file is shorter than the mapping cannot go unseen.
class ReinstallUnderMappingTest : public DravelTest, public ::testing::WithParamInterface<FsKind> {
 protected:
  static void TearDownTestSuite() { SharedFs::release_all(); }
};

TEST_P(ReinstallUnderMappingTest, MappingProcessKeepsRunning) {
  LoopFs& fs = SharedFs::get(GetParam());
  if (!fs.ok()) GTEST_SKIP() << name_of(GetParam()) << ": " << fs.why_not();
  const fs::path dir = fs.root() / ("mapped-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir};

  // mov $42, %eax; ret: a function that returns 42.
  std::string library("\xb8\x2a\x00\x00\x00\xc3", 6);
  library += pattern_bytes(256 * 1024 - library.size(), 5);
  write_file(dir / "lib.so", library, 0755);
  write_file(dir / "new.so", library);
  const fs::path stop = dir / "stop";

  Helper reader([&] {
    const int fd = ::open((dir / "lib.so").c_str(), O_RDONLY);
    if (fd < 0) return 3;
    bool executable = true;
    void* map = ::mmap(nullptr, library.size(), PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      executable = false;
      map = ::mmap(nullptr, library.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    if (map == MAP_FAILED) return 4;
    const auto* bytes = static_cast<const char*>(map);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (::access(stop.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      if (std::memcmp(bytes, library.data(), library.size()) != 0) return 5;
#if defined(__x86_64__)
      if (executable && reinterpret_cast<int (*)()>(map)() != 42) return 6;
#endif
      (void)executable;
    }
    return 0;
  });

  std::vector<std::string> slow;
  if (strace_works())
    slow = strace_with({sys::copy_file_range("delay_enter=50ms"), sys::sendfile("delay_enter=50ms"),
                        sys::ioctl("delay_enter=50ms"), sys::write("delay_enter=50ms")},
                       {dir / "lib.so"});
  for (int i = 0; i < 5; ++i) {
    const Outcome r = dravel({.args = {"new.so", "lib.so"}, .wrapper = slow, .cwd = dir});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  write_file(stop, "");
  const int status = reader.finish();
  EXPECT_EQ(status, 0) << "the process that maps the file "
                       << (status < 0 ? "was killed (SIGBUS?)" : "saw other bytes");
  EXPECT_TRUE(read_file(dir / "lib.so") == library);
}

INSTANTIATE_TEST_SUITE_P(OnEachFs, ReinstallUnderMappingTest,
                         ::testing::Values(FsKind::ext4, FsKind::xfs, FsKind::btrfs, FsKind::tmpfs),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace dravel_test
