// The copy on real file systems: ext4, XFS and Btrfs images on loop
// devices, and tmpfs. What the tests look at besides status and output is
// what the file system is left holding: a destination must never keep disk
// blocks past its length, however the copy ended. Every test skips, saying
// why, where the file systems cannot be made (not root, no loop devices, a
// mkfs missing).

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "fusemount.hpp"
#include "harness.hpp"
#include "loopfs.hpp"
#include "views.hpp"

namespace dravel_test {
namespace {

const auto all_kinds = ::testing::Values(FsKind::ext4, FsKind::xfs, FsKind::btrfs, FsKind::tmpfs);

// Ways a copy ends short of the size the source had at the start: the
// destination ends where the copy did, and no block outlives the copy.
enum class ShortEnd { file_size_limit, read_error, source_shrinks };

const char* name_of(ShortEnd end) {
  switch (end) {
    case ShortEnd::file_size_limit:
      return "file_size_limit";
    case ShortEnd::read_error:
      return "read_error";
    case ShortEnd::source_shrinks:
      return "source_shrinks";
  }
  return "?";
}

void PrintTo(ShortEnd end, std::ostream* os) { *os << name_of(end); }

class ShortCopyTest : public OnFsTest,
                      public ::testing::WithParamInterface<std::tuple<FsKind, ShortEnd>> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (std::get<1>(GetParam()) != ShortEnd::file_size_limit && !strace_works())
      GTEST_SKIP() << why_strace_cannot();
    use_shared(std::get<0>(GetParam()));
  }

  // Runs dravel under strace, delaying the first call that would move
  // bytes, and cuts the source to `to` bytes while it waits: the size the
  // copy started from is then larger than the source. The trace shows
  // when the call has been entered, so the cut neither comes too early
  // (before the size is taken) nor too late (after the bytes have moved).
  Outcome run_while_source_shrinks(const fs::path& src, off_t to) {
    const fs::path trace = path("trace");
    std::atomic<bool> finished = false;
    std::atomic<bool> cut = false;
    std::thread cutter([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!finished && std::chrono::steady_clock::now() < deadline) {
        const std::string log = read_file(trace);
        if (!calls_in(log, sys::copy_file_range).empty() || !calls_in(log, sys::sendfile).empty()) {
          cut = ::truncate(src.c_str(), to) == 0;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const Outcome r =
        dravel_on({.args = {src.string(), "dst"},
                   .wrapper = strace_tracing(
                       trace, {on("dst")},
                       {"trace=" + sys::copy_file_range.set() + "," + sys::sendfile.set(),
                        "inject=" + sys::copy_file_range("delay_enter=300000:when=1"),
                        "inject=" + sys::sendfile("delay_enter=300000:when=1")})});
    finished = true;
    cutter.join();
    EXPECT_TRUE(cut) << "dravel moved no bytes in the kernel, so the source was never cut";
    return r;
  }
};

TEST_P(ShortCopyTest, LeavesNoBlocksPastTheEnd) {
  const ShortEnd end = std::get<1>(GetParam());
  const fs::path src = path("src");
  const off_t size = end == ShortEnd::source_shrinks ? 64 * MiB : 4 * MiB;
  ASSERT_TRUE(write_pattern_file(src, size));
  const std::string shown = progress(src.string(), "dst");

  Outcome r;
  switch (end) {
    case ShortEnd::file_size_limit:
      r = dravel_on({.args = {src.string(), "dst"}, .file_size_limit = 100 * KiB});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, shown);
      EXPECT_EQ(r.err, "panic: write dst: file too large\n");
      EXPECT_LE(fs::file_size(on("dst")), static_cast<std::uintmax_t>(100 * KiB));
      EXPECT_TRUE(prefix_of(on("dst"), src));
      break;
    case ShortEnd::read_error:
      // The kernel copy fails, then the third read: the failing side is
      // the source, whichever way the bytes were going.
      r = dravel_on({.args = {src.string(), "dst"},
                     .wrapper = strace_with(
                         {sys::copy_file_range("error=EIO"), sys::read("error=EIO:when=3")},
                         {src, on("dst")})});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, shown);
      EXPECT_EQ(r.err, "panic: read " + src.string() + ": input/output error\n");
      EXPECT_TRUE(prefix_of(on("dst"), src));
      break;
    case ShortEnd::source_shrinks:
      r = run_while_source_shrinks(src, 10 * MiB);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, shown + "done.\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(fs::file_size(on("dst")), static_cast<std::uintmax_t>(10 * MiB));
      EXPECT_TRUE(same_bytes(on("dst"), src));
      EXPECT_EQ(mode_of(on("dst")), 0755U);
      break;
  }
  expect_no_blocks_past_end(*fs_, on("dst"));
}

INSTANTIATE_TEST_SUITE_P(OnEachFs, ShortCopyTest,
                         ::testing::Combine(all_kinds, ::testing::Values(ShortEnd::file_size_limit,
                                                                         ShortEnd::read_error,
                                                                         ShortEnd::source_shrinks)),
                         [](const auto& info) {
                           return std::string(name_of(std::get<0>(info.param))) + "_" +
                                  name_of(std::get<1>(info.param));
                         });

// A source that gives its bytes as a stream (a FIFO), 3 MB into an old,
// shorter file: the destination grows as it is written, and XFS reserves
// blocks ahead of a growing file, which it keeps at close once the file
// has been cut before. Whether the copy completes, the disk fills up on
// the way, or the cut to the file's own length that gives those blocks
// back is refused, none of them may stay past the end.
enum class StreamEnd { complete, disk_full, cut_refused };

const char* name_of(StreamEnd end) {
  switch (end) {
    case StreamEnd::complete:
      return "complete";
    case StreamEnd::disk_full:
      return "disk_full";
    case StreamEnd::cut_refused:
      break;
  }
  return "cut_refused";
}
void PrintTo(StreamEnd end, std::ostream* os) { *os << name_of(end); }

class StreamOnFsTest : public OnFsTest,
                       public ::testing::WithParamInterface<std::tuple<FsKind, StreamEnd>> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (std::get<1>(GetParam()) != StreamEnd::complete && !strace_works())
      GTEST_SKIP() << why_strace_cannot();
    use_shared(std::get<0>(GetParam()));
  }
};

TEST_P(StreamOnFsTest, LeavesNoBlocksPastTheEnd) {
  const StreamEnd end = std::get<1>(GetParam());
  const bool full = end == StreamEnd::disk_full;
  const std::string data = pattern_bytes(3044040, 12);
  write_file(on("dst"), pattern_bytes(785553, 13));
  const fs::path in = path("in");
  ASSERT_EQ(::mkfifo(in.c_str(), 0644), 0);
  Helper writer([&] { return write_fifo(in, data); });

  // A pipe gives at most 64 KiB a read: the 41st write is well inside the
  // stream and past the old end.
  std::vector<std::string> injections = plain_io;
  injections.push_back(sys::write("error=ENOSPC:when=41"));
  std::vector<std::string> wrapper;
  if (full) wrapper = strace_with(injections, {on("dst")});
  // Only the cut at the end, to the length the file already has, is made.
  if (end == StreamEnd::cut_refused)
    wrapper = strace_with({sys::ftruncate("error=EIO")}, {on("dst")}, Fired::maybe);
  const Outcome r = dravel_on({.args = {in.string(), "dst"}, .wrapper = wrapper});

  const std::string copied = read_file(on("dst"));
  if (full) {
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "panic: write dst: no space left on device\n");
    EXPECT_GT(copied.size(), 785553U) << "the failure came before the old end";
    EXPECT_TRUE(copied == data.substr(0, copied.size())) << "not the start of the stream";
  } else {
    EXPECT_EQ(writer.finish(std::chrono::seconds{5}), 0) << "the writer failed or never ended";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(copied == data) << copied.size() << " bytes";
  }
  expect_no_blocks_past_end(*fs_, on("dst"));
}

INSTANTIATE_TEST_SUITE_P(OnEachFs, StreamOnFsTest,
                         ::testing::Combine(all_kinds, ::testing::Values(StreamEnd::complete,
                                                                         StreamEnd::disk_full,
                                                                         StreamEnd::cut_refused)),
                         [](const auto& info) {
                           return std::string(name_of(std::get<0>(info.param))) + "_" +
                                  name_of(std::get<1>(info.param));
                         });

struct HolesCase {
  std::string name;
  off_t size;
  std::vector<Extent> data;
  off_t old_size;  // of an existing destination; -1: none
  friend void PrintTo(const HolesCase& c, std::ostream* os) { *os << c.name; }
};

// A sparse source copied from another file system holds no more blocks
// than its data needs, where its holes are: each data range written past
// the file's end would let XFS reserve blocks that the next range, or the
// length set last, takes in where the source has a hole.
class HolesOnFsTest : public OnFsTest {
 protected:
  void copy_and_check(const HolesCase& c) {
    std::ostringstream shape;
    shape << c.name << ": " << c.size << " bytes, data";
    for (const Extent& e : c.data) shape << " " << e.offset << "+" << e.length;
    shape << ", old destination " << c.old_size;
    SCOPED_TRACE(shape.str());
    const fs::path src = path("src");
    make_sparse(src, c.size, c.data);
    std::error_code ignored;
    fs::remove(on("dst"), ignored);
    if (c.old_size >= 0)
      write_file(on("dst"), pattern_bytes(static_cast<std::size_t>(c.old_size), 14));
    struct stat src_st = {};
    struct stat on_st = {};
    ASSERT_EQ(::stat(src.c_str(), &src_st), 0);
    ASSERT_EQ(::stat(on_.c_str(), &on_st), 0);
    ASSERT_NE(src_st.st_dev, on_st.st_dev) << "the source must be copied, not cloned";

    const Outcome r = dravel_on({.args = {src.string(), "dst"}});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(on("dst"), src));
    fs_->sync();
    // The blocks the data touches, and no more, as the filesystem maps
    // the file. Not its block count: that also counts the filesystem's
    // own bookkeeping, such as the block of ext4's extent tree that a file
    // of more than four extents needs, and on a filesystem whose free
    // space is in pieces (as on one the suite has used for a while) a
    // range may lie in two extents.
    const off_t data = bytes_of_blocks(c.data, fs_->block_size());
    const off_t mapped = bytes_mapped_from(on("dst"), 0);
    if (mapped >= 0) {
      EXPECT_LE(mapped, data) << "blocks mapped in the holes";
    } else {
      EXPECT_LE(blocks_of(on("dst")) * 512, data) << "blocks held in the holes";
    }
  }
};

class SparseOnFsTest : public HolesOnFsTest,
                       public ::testing::WithParamInterface<std::tuple<FsKind, HolesCase>> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    use_shared(std::get<0>(GetParam()));
  }
};

TEST_P(SparseOnFsTest, HoldsOnlyTheBlocksOfTheData) { copy_and_check(std::get<1>(GetParam())); }

INSTANTIATE_TEST_SUITE_P(
    OnEachFs, SparseOnFsTest,
    ::testing::Combine(
        all_kinds,
        ::testing::Values(HolesCase{"scattered",
                                    4146048,
                                    {{670783, 1297424}, {2207491, 487677}, {2744320, 259679}},
                                    -1},
                          HolesCase{"scattered_over_a_shorter_file",
                                    4146048,
                                    {{670783, 1297424}, {2207491, 487677}, {2744320, 259679}},
                                    100000},
                          HolesCase{
                              "trailing_hole", 8 * MiB, {{0, 1500000}, {3 * MiB, 300000}}, -1})),
    [](const auto& info) {
      return std::string(name_of(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// Sources of random shapes, the same every run: up to four data ranges at
// any offset and of any length, over no destination, a shorter or a longer
// one. Where XFS reserves ahead depends on lengths and offsets no table
// foresees.
class RandomSparseOnFsTest : public HolesOnFsTest, public ::testing::WithParamInterface<FsKind> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    use_shared(GetParam());
  }
};

TEST_P(RandomSparseOnFsTest, HoldsOnlyTheBlocksOfTheData) {
  std::mt19937 gen(20261215);
  const auto below = [&](off_t n) { return static_cast<off_t>(gen() % static_cast<unsigned>(n)); };
  for (int i = 0; i < 40 && !HasFatalFailure(); ++i) {
    HolesCase c{"random case " + std::to_string(i), 64 * KiB + below(6 * MiB), {}, -1};
    // Ranges in order and apart, with a hole before each: the first may
    // start at 0.
    off_t at = below(2) == 0 ? 0 : below(c.size / 4);
    for (off_t n = below(5); n > 0 && at < c.size; --n) {
      const off_t length = std::min<off_t>(1 + below(1536 * KiB), c.size - at);
      c.data.push_back({at, static_cast<std::size_t>(length)});
      at += length + 8 * KiB + below(MiB);
    }
    const off_t old = below(3);
    if (old == 1) c.old_size = below(c.size);
    if (old == 2) c.old_size = c.size + below(MiB);
    copy_and_check(c);
  }
}

INSTANTIATE_TEST_SUITE_P(OnEachFs, RandomSparseOnFsTest, all_kinds,
                         [](const auto& info) { return std::string(name_of(info.param)); });

// Faults hide where two behaviours meet: room made on a full disk and a
// trailing hole, a refused punch and a refused cut, a retried write and a
// source that changed. Each case, the same every run, crosses a random
// source (sparse or dense; beside the destination, on another filesystem,
// or on the tests' FUSE filesystem, which may shrink or grow it as the
// copy starts; with blocks reserved past its own end or not, just past it
// or far) with a random old destination (none, shorter, as long, longer;
// dense or sparse; with blocks reserved just past its end, far past it,
// both or neither), or with the source itself seen through a second mount
// (overlayfs, or the FUSE filesystem), which device and inode numbers do
// not tell apart from another file, and two faults injected into two
// different calls. It checks what any run must leave: the source's bytes
// as they were (or as the FUSE filesystem resized it), a copy over itself
// included, whether it fails or not; after "done.", exactly the source as
// it ended, its length, mode 0755, no blocks in its holes and none past
// its end; after a failure, one line, and what wrong_after_failure()
// allows, with no blocks past the end unless the destination was left as
// it was.
//
// Some cases meet more. The run is killed, by SIGKILL or SIGINT, while
// strace holds one of its calls, and must then leave what a failure
// leaves, the source whole. And one of three settings (a Twist): the
// source, beside the destination, is rewritten to other bytes of its
// length while strace holds the clone's return, so that the clone shared
// the old bytes, and "done." must still mean the source's bytes as they
// ended; the destination, as long as the source, lies on a filesystem of
// its own that is nearly full; or, on XFS, a file-size limit lies below
// the source's length (XFS reserves blocks ahead of a file that grows,
// which must not stay past its end), and where the copy must pass it,
// it fails with "file too large".
struct Fault {
  const char* name;
  const Syscall* call;  // nullptr: no fault
  const char* how;      // as strace takes it after the call's name
  // Matters only where the bytes go through read and write: the in-kernel
  // copies are then made unavailable.
  bool plain = false;
  // Every cut refused: where a punch cannot free old bytes zeros go over
  // them, and blocks past the end stay on filesystems that only a cut
  // frees them on.
  bool no_cut = false;
  // Some cut fails: a failed copy may then keep a length it was given
  // ahead, since nothing else can take it back.
  bool cut_fails = false;
};

// statx(2) alone, not the other calls that stat an open file: a program
// that finds no statx (a kernel before 4.11, or a sandbox that refuses it)
// goes on with fstat.
const Syscall statx_only{"statx"};

const std::vector<Fault>& faults() {
  static const std::vector<Fault> all = {
      {"no fault", nullptr, ""},
      {"write takes nothing", &sys::write, "retval=0:when=2", true},
      {"write finds the disk full", &sys::write, "error=ENOSPC:when=1", true},
      {"write finds the quota reached", &sys::write, "error=EDQUOT:when=3", true},
      {"writes interrupted", &sys::write, "error=EINTR:when=1..2", true},
      {"write fails", &sys::write, "error=EIO:when=3", true},
      {"read interrupted", &sys::read, "error=EINTR:when=1", true},
      {"read fails", &sys::read, "error=EIO:when=2", true},
      {"kernel copy finds the disk full", &sys::copy_file_range, "error=ENOSPC:when=2"},
      {"kernel copy finds the quota reached", &sys::copy_file_range, "error=EDQUOT:when=1"},
      {"kernel copy interrupted", &sys::copy_file_range, "error=EINTR:when=1"},
      // What the filesystem answers about the files: where their blocks
      // lie and whether one can share the other's (FIEMAP, FICLONE), what
      // the filesystem is, and the lengths past a view's cache.
      {"no FIEMAP nor FICLONE", &sys::ioctl, "error=ENOTTY"},
      {"first ioctl fails", &sys::ioctl, "error=EIO:when=1"},
      {"fstatfs fails", &sys::fstatfs, "error=EIO"},
      {"no statx", &statx_only, "error=ENOSYS"},
      {"no punch", &sys::fallocate, "error=EOPNOTSUPP"},
      {"punch interrupted", &sys::fallocate, "error=EINTR:when=1"},
      {"no cut", &sys::ftruncate, "error=EPERM", false, true, true},
      {"first cut refused", &sys::ftruncate, "error=EPERM:when=1", false, false, true},
      {"a cut finds no room once", &sys::ftruncate, "error=ENOSPC:when=1", false, false, true},
      {"second cut fails", &sys::ftruncate, "error=EIO:when=2", false, false, true},
      {"cut interrupted", &sys::ftruncate, "error=EINTR:when=1"},
      {"a seek fails", &sys::lseek, "error=EIO:when=3"},
  };
  return all;
}

bool kernel_copy(const Fault& f) { return f.call == &sys::copy_file_range; }

// Whether two calls share a name: strace takes one injection a call, the
// last given.
bool share_a_name(const Syscall* a, const Syscall* b) {
  if (a == nullptr || b == nullptr) return false;
  const std::string names = a->set();
  for (std::size_t at = 0; at <= names.size();) {
    const std::size_t comma = std::min(names.find(',', at), names.size());
    if (b->named(std::string_view(names).substr(at, comma - at))) return true;
    at = comma + 1;
  }
  return false;
}

// Two faults that can be injected together: into different calls, and not
// one that needs read and write with one into the in-kernel copies.
bool compatible(const Fault& a, const Fault& b) {
  if (share_a_name(a.call, b.call)) return false;
  return !((a.plain && kernel_copy(b)) || (b.plain && kernel_copy(a)));
}

enum class Place { beside, other_fs, fuse };

// Reserves `bytes` of blocks `gap` bytes past the file's end, keeping its
// length, as another tool may leave them: a punch or a count sized by the
// blocks the file holds does not reach that far. False when it cannot.
bool reserve_beyond(const fs::path& path, off_t gap, off_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat st = {};
  const bool reserved = fd >= 0 && ::fstat(fd, &st) == 0 &&
                        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size + gap, bytes) == 0;
  if (fd >= 0) ::close(fd);
  return reserved;
}

// What the file holds from the end of its last block on, as its
// filesystem maps it, and its block count: a run that leaves both as they
// were, and the bytes, has not touched the file.
struct Held {
  off_t past_end = -1;  // -1 where the filesystem cannot say (tmpfs)
  blkcnt_t blocks = -1;
  bool operator==(const Held&) const = default;
};

Held held_by(const fs::path& path, off_t block) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) < 0) return {};
  return {bytes_mapped_from(path, (st.st_size + block - 1) / block * block), st.st_blocks};
}

off_t small_size(FsKind kind);

// The call of a run that strace holds for a kill: its `nth` call of that
// name, held at its entry (not yet made) or at its exit (made, its result
// not yet seen by the program).
struct Hold {
  const Syscall* call = nullptr;
  int nth = 1;
  bool at_exit = false;
};

// The setting a case may meet besides its two faults (see above).
enum class Twist { none, rewritten, full, limited };

// How long strace holds a call: long enough for this process to see it
// in the log (it looks every millisecond) and act, a kill or a rewrite of
// up to 3 MB, and short enough for the cases that wait for it to end.
constexpr int kill_hold_us = 30000;
constexpr int clone_hold_us = 50000;

// The last call in strace's log: the process that made it, its name, its
// line, and whether the line is still open. strace writes a line up to its
// arguments as the call is entered and ends it as the call returns: a
// delay_enter leaves it open while it holds the call, and a delay_exit
// ends it "(DELAYED)" while the next line waits.
struct LastCall {
  pid_t pid = 0;
  std::string name;
  std::string line;
  bool open = false;
};

std::optional<LastCall> last_call(const std::string& log) {
  if (log.empty()) return std::nullopt;
  LastCall last;
  last.open = log.back() != '\n';
  std::string_view rest(log);
  if (!last.open) rest.remove_suffix(1);
  const std::size_t newline = rest.rfind('\n');
  if (newline != std::string_view::npos) rest.remove_prefix(newline + 1);
  last.line = std::string(rest);
  // "PID name(arguments"
  std::size_t at = 0;
  while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9')
    last.pid = last.pid * 10 + (rest[at++] - '0');
  while (at < rest.size() && rest[at] == ' ') ++at;
  const std::size_t paren = rest.find('(', at);
  if (last.pid <= 0 || paren == std::string_view::npos) return std::nullopt;
  last.name = std::string(rest.substr(at, paren - at));
  return last;
}

// The process strace holds at `hold`, as its log shows it now.
std::optional<pid_t> held_now(const std::string& log, const Hold& hold) {
  const std::optional<LastCall> last = last_call(log);
  if (!last || !hold.call->named(last->name)) return std::nullopt;
  const bool held = hold.at_exit ? !last->open && last->line.ends_with("(DELAYED)")
                                 : last->open && std::ssize(calls_in(log, *hold.call)) == hold.nth;
  if (!held) return std::nullopt;
  return last->pid;
}

// Sends `sig` to the process strace holds at `hold`, if it does. The log is
// asked again once a pidfd refers to the process: while it is held it
// cannot have ended, so the signal cannot reach another process that took
// its number.
bool signal_held(const fs::path& log, const Hold& hold, int sig) {
  const std::optional<pid_t> pid = held_now(read_file(log), hold);
  if (!pid) return false;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (fd < 0)
    return errno == ENOSYS && held_now(read_file(log), hold) == pid && ::kill(*pid, sig) == 0;
  const bool sent = held_now(read_file(log), hold) == pid &&
                    ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

// Standard error without the lines strace adds of its own ("strace: ...").
std::string without_strace_lines(const std::string& err) {
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("strace: ")) kept += line + "\n";
  }
  return kept;
}

// Calls `act` every millisecond, in a thread of its own, until it returns
// true or the watch is stopped: for what a test does while dravel runs.
class Watch {
 public:
  explicit Watch(std::function<bool()> act)
      : thread_([this, act = std::move(act)] {
          while (!over_) {
            if (act()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { stop(); }
  void stop() {
    over_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> over_ = false;
  std::thread thread_;
};

// The log a strace wrapper writes.
fs::path log_of(const std::vector<std::string>& wrapper) {
  const auto o = std::find(wrapper.begin(), wrapper.end(), "-o");
  return o != wrapper.end() && o + 1 != wrapper.end() ? fs::path(*(o + 1)) : fs::path();
}

// Fills `fs` with one file, `filler`, until not a block more fits (piece
// by piece: a copy-on-write filesystem may refuse one large reservation
// near its end although smaller ones fit), then gives `left` bytes of it
// back. What is full is found by trying: the free count says too much
// (ext4 counts blocks it keeps for itself, Btrfs the room of its
// metadata). False when the filesystem could not be filled.
bool leave_room(const LoopFs& fs, const fs::path& filler, off_t left) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct statvfs vfs = {};
  off_t piece = ::fstatvfs(fd, &vfs) == 0
                    ? static_cast<off_t>(vfs.f_bfree) * static_cast<off_t>(vfs.f_frsize)
                    : 0;
  off_t end = 0;
  bool full = false;
  while (piece >= 4 * KiB) {
    if (::fallocate(fd, 0, end, piece) == 0) {
      end += piece;
      continue;
    }
    full = errno == ENOSPC;
    if (!full) break;
    piece = piece / 2 / (4 * KiB) * (4 * KiB);
  }
  struct stat st = {};
  full = full && ::fstat(fd, &st) == 0 && st.st_size >= left &&
         ::ftruncate(fd, st.st_size - left) == 0;
  ::close(fd);
  fs.sync();
  return full;
}

// The words a panic line gives for the error an injection names
// ("error=EIO:when=3"), glibc's with a small first letter; a write that
// takes nothing is a full disk. Empty for none.
std::string described(const Fault& f) {
  static const std::vector<std::pair<std::string_view, int>> numbers = {
      {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EIO", EIO},       {"EPERM", EPERM},
      {"EINTR", EINTR},   {"ENOSYS", ENOSYS}, {"ENOTTY", ENOTTY}, {"EOPNOTSUPP", EOPNOTSUPP}};
  const std::string_view how(f.how);
  int number = how.starts_with("retval=0") ? ENOSPC : 0;
  for (const auto& [name, n] : numbers) {
    if (how.starts_with("error=" + std::string(name) + ":") || how == "error=" + std::string(name))
      number = n;
  }
  if (number == 0) return "";
  std::string text = std::strerror(number);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

const char* name_of(Place place) {
  return place == Place::beside     ? "beside it"
         : place == Place::other_fs ? "on another filesystem"
                                    : "on FUSE";
}

class CrossedFaultsOnFsTest : public OnFsTest, public ::testing::WithParamInterface<FsKind> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (!strace_works()) GTEST_SKIP() << why_strace_cannot();
    use_shared(GetParam());
  }
};

TEST_P(CrossedFaultsOnFsTest, DoneMeansExactElseStartThenOldBytes) {
  std::mt19937 gen(20261216);
  const auto below = [&](off_t n) { return static_cast<off_t>(gen() % static_cast<unsigned>(n)); };
  std::mt19937 twists(18);
  const auto twist_below = [&](off_t n) {
    return static_cast<off_t>(twists() % static_cast<unsigned>(n));
  };
  const std::vector<Fault>& all = faults();
  const bool fuse_works = why_no_fuse().empty();
  const bool clones = GetParam() == FsKind::xfs || GetParam() == FsKind::btrfs;
  // The nearly full filesystem, of this kind, made for the first case
  // that needs it.
  std::unique_ptr<LoopFs> full_fs;
  // Whether the twists happened at all: a kill or a rewrite that never
  // found its call held would leave cases that prove nothing.
  int killed_runs = 0;
  int rewrites_in_a_hold = 0;
  for (int i = 0; i < 60 && !HasFatalFailure(); ++i) {
    const off_t size = below(3 * MiB);
    std::vector<Extent> data;
    const bool dense = below(4) == 0;
    if (dense && size > 0) data.push_back({0, static_cast<std::size_t>(size)});
    for (off_t at = below(2) == 0 ? 0 : below(size / 2 + 1), n = dense ? 0 : below(4);
         n > 0 && at < size; --n) {
      const off_t length = std::min<off_t>(1 + below(MiB), size - at);
      data.push_back({at, static_cast<std::size_t>(length)});
      at += length + 4 * KiB + below(MiB / 2);
    }
    const off_t old_kind = below(4);
    off_t old_size = old_kind == 0   ? -1
                     : old_kind == 1 ? below(size + 1)
                     : old_kind == 2 ? size
                                     : size + 1 + below(MiB);
    const bool old_sparse = below(2) == 0;
    const off_t reserve = old_size >= 0 && below(2) == 0 ? 4 * KiB + below(MiB) : 0;
    const Fault* one = &all[static_cast<std::size_t>(below(std::ssize(all)))];
    const Fault* two = &all[static_cast<std::size_t>(below(std::ssize(all)))];
    while (!compatible(*one, *two)) two = &all[static_cast<std::size_t>(below(std::ssize(all)))];
    auto place = static_cast<Place>(below(3));
    if (place == Place::fuse && !fuse_works) place = Place::other_fs;
    // Beside the destination a clone would share the whole source: it is
    // refused half the time, so that the source is copied instead.
    bool clone_refused = place == Place::beside && below(2) == 0;
    off_t resized = place == Place::fuse && below(2) == 0 ? below(2 * size + 1) : -1;
    // Blocks reserved far past the destination's end, 64 to 100 MiB on,
    // and past the source's own end, just past it or as far.
    const off_t reserve_far = old_size >= 0 && below(3) == 0 ? 4 * KiB + below(256 * KiB) : 0;
    const off_t far_gap = reserve_far > 0 ? 64 * MiB + below(36 * MiB) : 0;
    const off_t src_reserve = below(3) == 0 ? 4 * KiB + below(MiB) : 0;
    const off_t src_gap = src_reserve > 0 && below(2) == 0 ? 64 * MiB + below(36 * MiB) : 0;
    // One file as both source and destination, through two views: the
    // source through the mount and the destination the file itself, or
    // the reverse. Where no view can be mounted the source is placed as
    // drawn above.
    View view_kind = below(3) != 0 ? View::none : below(2) == 0 ? View::overlay : View::fuse;
    const bool source_seen = below(2) == 0;

    // The twists, drawn from a sequence of their own so that the cases
    // keep the shapes they had before there were twists; a twist may set
    // some of them. A kill may meet any setting but a rewrite, which holds
    // a call of its own.
    bool kill = twist_below(5) == 0;
    off_t setting = twist_below(40);
    Twist twist = setting < 3    ? Twist::rewritten
                  : setting < 9  ? Twist::full
                  : setting < 23 ? Twist::limited
                                 : Twist::none;
    const bool ioctl_taken =
        share_a_name(one->call, &sys::ioctl) || share_a_name(two->call, &sys::ioctl);
    const bool plain = one->plain || two->plain;
    // A clone of the source is held with a delay on the ioctls, which a
    // fault on them would take the place of; the rewrite needs bytes, and
    // a filesystem that can clone.
    if (twist == Twist::rewritten && (ioctl_taken || size == 0 || !clones)) twist = Twist::none;
    // The limit only matters where XFS reserves ahead; it leaves room for
    // strace's log, which the limit binds too.
    if (twist == Twist::limited && (GetParam() != FsKind::xfs || size <= 384 * KiB))
      twist = Twist::none;
    if (twist == Twist::rewritten) kill = false;
    // A fault on the ioctls refuses or fails the clone itself, and strace
    // would take only the last injection of a call.
    if (ioctl_taken) clone_refused = false;
    Hold hold;
    const int kill_signal = twist_below(2) == 0 ? SIGKILL : SIGINT;
    if (kill) {
      // Any call the run makes on the files, but one that an injection
      // already takes; those that move the bytes more often. Where the
      // destination is the source, half the time a cut, which may change
      // the source's length.
      static const std::vector<const Syscall*> holdable = {
          &sys::write, &sys::write, &sys::write, &sys::copy_file_range, &sys::copy_file_range,
          &sys::read,  &sys::read,  &sys::ioctl, &sys::ftruncate,       &sys::fallocate,
          &sys::lseek, &sys::close, &sys::fstat};
      const auto taken = [&](const Syscall* call) {
        return share_a_name(call, one->call) || share_a_name(call, two->call) ||
               (clone_refused && share_a_name(call, &sys::ioctl)) ||
               (plain && share_a_name(call, &sys::copy_file_range));
      };
      const bool cut = view_kind != View::none && twist_below(2) == 0 && !taken(&sys::ftruncate);
      hold.call = cut ? &sys::ftruncate : nullptr;
      while (hold.call == nullptr || taken(hold.call))
        hold.call = holdable[static_cast<std::size_t>(twist_below(std::ssize(holdable)))];
      const bool many = hold.call == &sys::write || hold.call == &sys::read;
      hold.nth = 1 + static_cast<int>(twist_below(many ? 8 : 3));
      hold.at_exit = twist_below(2) == 0;
    }
    if (twist == Twist::rewritten) {
      place = Place::beside;
      clone_refused = false;
      view_kind = View::none;
      resized = -1;
    }
    if (twist == Twist::full) {
      old_size = size;
      resized = -1;
    }
    // The clone is the first ioctl a run makes on a new destination; on an
    // old one the first question where its blocks end, and another once
    // those past its end have been given back, come before it. Each held
    // ioctl makes the case wait.
    const int clone_within = old_size < 0 ? 1 : reserve > 0 || reserve_far > 0 ? 3 : 2;
    // Nearly full: no room, some, or about the source's length.
    const off_t left = twist != Twist::full  ? 0
                       : twist_below(3) == 0 ? 0
                       : twist_below(2) == 0 ? twist_below(256 * KiB)
                                             : twist_below(size + 1);
    rlim_t limit = RLIM_INFINITY;
    // Whether the limit fails the copy: a byte of data lies past it, or the
    // destination must grow past it to the source's length. Below it, the
    // bytes go in, and the holes past it need no write.
    bool limit_fails = false;
    if (twist == Twist::limited) {
      resized = -1;
      // Half the time past the last data, in a trailing hole where there
      // is one: the copy then fails only setting the length.
      const off_t data_end =
          data.empty() ? 0 : data.back().offset + static_cast<off_t>(data.back().length);
      const off_t from =
          twist_below(2) == 0 && data_end < size - 1 ? std::max(data_end, 256 * KiB) : 256 * KiB;
      limit = static_cast<rlim_t>(from + twist_below(size - from));
      // XFS reserves blocks ahead of writes past the end of a file that
      // grows: half the time a destination shorter than the source.
      if (twist_below(2) == 0 && view_kind == View::none) old_size = twist_below(size / 2);
      limit_fails = data_end > static_cast<off_t>(limit) || old_size < size;
    }

    if (twist == Twist::full && !full_fs) {
      full_fs = std::make_unique<LoopFs>(GetParam(), small_size(GetParam()));
      ASSERT_TRUE(full_fs->ok()) << full_fs->why_not();
    }
    LoopFs& here = twist == Twist::full ? *full_fs : *fs_;
    const fs::path home = twist == Twist::full ? full_fs->root() / "test" : on_;
    fs::create_directories(home);
    const auto at = [&](const std::string& name) { return home / name; };

    std::error_code ignored;
    std::unique_ptr<SecondView> view;
    std::string no_view;
    if (view_kind != View::none) {
      fs::create_directories(at("view/upper"));
      make_sparse(at("view/upper/src"), size, data);
      view = std::make_unique<SecondView>(view_kind, at("view"), path("mnt"));
      if (!view->why_not().empty()) {
        no_view = std::string(", no ") + name_of(view_kind) + " view (" + view->why_not() + ")";
        view.reset();
        fs::remove_all(at("view"), ignored);
      }
    }

    std::ostringstream shape;
    shape << "case " << i << ": " << size << " bytes, data";
    for (const Extent& e : data) shape << " " << e.offset << "+" << e.length;
    if (view) {
      shape << ", the destination is the source, "
            << (source_seen ? "the source" : "the destination") << " through "
            << name_of(view_kind);
    } else {
      shape << ", old destination " << old_size << (old_sparse ? " sparse" : " dense");
    }
    shape << ", reserved past its end " << reserve << ", " << reserve_far << " more at " << far_gap
          << " past it, " << one->name << ", " << two->name;
    if (!view) {
      shape << ", source " << name_of(place) << (clone_refused ? ", no clone" : "")
            << (resized >= 0 ? ", resized to " + std::to_string(resized) : "") << no_view;
    }
    shape << ", reserved past the source's end " << src_reserve << " at " << src_gap;
    switch (twist) {
      case Twist::none:
        break;
      case Twist::rewritten:
        shape << ", the source rewritten while strace holds the return of the clone (ioctl calls 1 "
                 "to "
              << clone_within << " held)";
        break;
      case Twist::full:
        shape << ", on a nearly full " << name_of(GetParam()) << " of " << small_size(GetParam())
              << " bytes, " << left << " left";
        break;
      case Twist::limited:
        shape << ", file-size limit " << limit
              << (limit_fails
                      ? " (the copy must pass it)"
                      : " (all data below it, the destination at least as long as the source)");
        break;
    }
    if (kill) {
      shape << ", " << (kill_signal == SIGKILL ? "SIGKILL" : "SIGINT") << " while strace holds "
            << hold.call->set() << " call " << hold.nth << " at its "
            << (hold.at_exit ? "exit" : "entry");
    }
    SCOPED_TRACE(shape.str());

    const fs::path made = view                     ? view->file("src")
                          : place == Place::beside ? at("src")
                          : place == Place::fuse   ? path("backing") / "src"
                                                   : path("src");
    // The destination as this process reaches it, and as dravel is told
    // it (from its working directory on the filesystem).
    const fs::path dst = view ? made : at("dst");
    const std::string dst_arg = !view         ? "dst"
                                : source_seen ? made.lexically_relative(home).string()
                                              : view->seen("src").string();
    if (!view) {
      fs::create_directories(made.parent_path());
      make_sparse(made, size, data);
      fs::remove(at("dst"), ignored);
    }
    if (src_reserve > 0) {
      ASSERT_TRUE(reserve_beyond(made, src_gap, src_reserve));
    }
    std::string old;
    if (view || old_size >= 0) {
      if (!view) {
        std::vector<Extent> old_data = {{0, static_cast<std::size_t>(old_size)}};
        if (old_sparse) old_data = {{old_size / 3, static_cast<std::size_t>(old_size / 3)}};
        make_sparse(dst, old_size, old_data);
      }
      old = read_file(dst);
      if (reserve > 0) {
        ASSERT_TRUE(reserve_past_end(dst, reserve));
      }
      if (reserve_far > 0) {
        ASSERT_TRUE(reserve_beyond(dst, far_gap, reserve_far));
      }
    }
    const std::string before = read_file(made);
    if (twist == Twist::full) {
      ASSERT_TRUE(leave_room(here, at("filler"), left)) << "cannot fill " << name_of(GetParam());
    }
    here.sync();
    const Held held_before = held_by(dst, here.block_size());
    // A source that changes as the copy starts: at the first question
    // about its data, or its first read. Only a source with holes is
    // grown: a stream from FUSE may stop at the length the kernel knows.
    std::vector<std::string> switches;
    std::string resized_source = before;
    if (resized >= 0) {
      const bool holes = blocks_of(made) * 512 < size;
      const off_t length = holes ? resized : std::min(resized, size);
      resized_source.resize(static_cast<std::size_t>(length), 'z');
      switches = {"--resize-at-seek=1:" + std::to_string(length),
                  "--resize-at-read=1:" + std::to_string(length)};
    }
    std::unique_ptr<FuseMount> fuse;
    if (place == Place::fuse) {
      fs::create_directories(path("mnt"));
      fuse = std::make_unique<FuseMount>(path("backing"), path("mnt"), switches);
      ASSERT_EQ(fuse->why_not(), "");
    }
    const fs::path src = view && source_seen             ? view->seen("src")
                         : !view && place == Place::fuse ? fuse->at("src")
                                                         : made;

    std::vector<std::string> injections;
    if (plain) injections = plain_io;
    for (const Fault* f : {one, two}) {
      if (f->call != nullptr) injections.push_back((*f->call)(f->how));
    }
    if (clone_refused) injections.push_back(sys::ioctl("error=EOPNOTSUPP"));
    if (kill) {
      injections.push_back((*hold.call)((hold.at_exit ? "delay_exit=" : "delay_enter=") +
                                        std::to_string(kill_hold_us) +
                                        ":when=" + std::to_string(hold.nth)));
    }
    if (twist == Twist::rewritten) {
      injections.push_back(sys::ioctl("delay_exit=" + std::to_string(clone_hold_us) + ":when=1.." +
                                      std::to_string(clone_within)));
      // Written an hour before, as a build's source mostly is: the rewrite
      // then moves its time by more than the fraction of a second that
      // qemu-user does not give an s390x program's fstat.
      const timespec an_hour_ago[2] = {{std::time(nullptr) - 3600, 0},
                                       {std::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, made.c_str(), an_hour_ago, 0), 0);
    }
    std::vector<fs::path> traced = {dst};
    if (view) {
      traced.push_back(view->seen("src"));
    } else if (place != Place::fuse) {
      traced.push_back(src);
    }
    const std::vector<std::string> wrapper = strace_with(injections, traced, Fired::maybe);
    const fs::path log = log_of(wrapper);

    // The rewrite: other bytes of the source's length, once the clone has
    // shared the old ones and before the program has seen it return. It
    // counts only if strace still held the clone when it was written.
    const std::string rewritten = pattern_bytes(static_cast<std::size_t>(size), 100 + i);
    std::atomic<bool> rewrote = false;
    std::atomic<bool> rewrote_in_the_hold = false;
    std::atomic<bool> signalled = false;
    std::unique_ptr<Watch> watch;
    if (kill) {
      watch =
          std::make_unique<Watch>([&] { return signalled = signal_held(log, hold, kill_signal); });
    }
    if (twist == Twist::rewritten) {
      watch = std::make_unique<Watch>([&] {
        const std::string seen = read_file(log);
        const std::optional<LastCall> last = last_call(seen);
        // strace names the request FICLONE, or by the Btrfs name it had
        // first.
        const bool clone = last && sys::ioctl.named(last->name) &&
                           (last->line.find("FICLONE") != std::string::npos ||
                            last->line.find("BTRFS_IOC_CLONE,") != std::string::npos);
        if (!clone || last->open || !last->line.ends_with("(DELAYED)")) return false;
        const int fd = ::open(made.c_str(), O_WRONLY | O_CLOEXEC);
        rewrote =
            fd >= 0 && ::pwrite(fd, rewritten.data(), rewritten.size(), 0) == std::ssize(rewritten);
        if (fd >= 0) ::close(fd);
        rewrote_in_the_hold = rewrote && read_file(log) == seen;
        return true;
      });
    }

    Outcome r = dravel({.args = {src.string(), dst_arg},
                        .wrapper = wrapper,
                        .cwd = home,
                        .file_size_limit = limit});
    if (watch) watch->stop();
    const bool killed = signalled && r.signal == kill_signal;
    // strace may tell of a process killed while it held it; that line is
    // strace's, not the program's.
    if (signalled) r.err = without_strace_lines(r.err);
    killed_runs += killed ? 1 : 0;
    rewrites_in_a_hold += rewrote_in_the_hold ? 1 : 0;
    SCOPED_TRACE(kill ? (signalled ? "the signal was sent while the call was held"
                                   : "the call was never held: no signal")
                 : twist == Twist::rewritten
                     ? (rewrote_in_the_hold ? "rewritten while the clone was held"
                        : rewrote           ? "rewritten, but the clone was no longer held"
                                            : "never rewritten: no clone was held")
                     : "");

    // Unmounted before anything is looked at: the files are then seen as
    // they are on the filesystem, with no mount's cache between.
    const bool one_file = view != nullptr;
    fuse.reset();
    view.reset();
    const std::string source = read_file(made);
    const std::string copied = read_file(dst);
    here.sync();
    const bool no_cut = one->no_cut || two->no_cut;
    const bool cut_fails = one->cut_fails || two->cut_fails;
    // The source as the run left it: as it was, or as this process or the
    // FUSE filesystem changed it.
    const std::string& expected = rewrote ? rewritten : before;
    EXPECT_TRUE(source == expected || (resized >= 0 && source == resized_source))
        << "the source changed: " << before.size() << " bytes before, " << source.size()
        << " after";
    // A rewrite after the hold may come at any point of the copy: what the
    // copy made of it cannot be told.
    const bool judged = !rewrote || rewrote_in_the_hold;
    struct stat st = {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    const std::string shown = progress(src.string(), dst_arg);
    if (r.out == shown + "done.\n") {
      EXPECT_TRUE(r.status == 0 || killed) << "status " << r.status << ", signal " << r.signal;
      EXPECT_EQ(r.err, "");
      if (judged) {
        EXPECT_EQ(copied.size(), source.size()) << "a copy of the wrong length reported as done";
        EXPECT_TRUE(copied == source) << "other bytes reported as done";
      }
      EXPECT_EQ(mode_of(dst), 0755U);
      if (limit_fails && !one_file) ADD_FAILURE() << "done, past a file-size limit of " << limit;
      if (!no_cut) {
        std::vector<Extent> held;
        if (rewrote) data = {{0, static_cast<std::size_t>(size)}};
        for (const Extent& e : data) {
          const off_t end = std::min<off_t>(e.offset + static_cast<off_t>(e.length), st.st_size);
          if (e.offset < end) held.push_back({e.offset, static_cast<std::size_t>(end - e.offset)});
        }
        if (st.st_size > size) held.push_back({size, static_cast<std::size_t>(st.st_size - size)});
        // As the filesystem maps the file: its block count also counts the
        // filesystem's own bookkeeping, and the blocks XFS keeps ready for
        // the next copy-on-write of a file that shared its extents.
        const off_t mapped = bytes_mapped_from(dst, 0);
        EXPECT_LE(mapped >= 0 ? mapped : st.st_blocks * 512,
                  bytes_of_blocks(held, here.block_size()) + 64 * KiB)
            << "blocks held in the holes";
      }
    } else if (killed) {
      EXPECT_EQ(r.out, shown);
      EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      // A sparse copy gives DST its source's length ahead, as a hole, and
      // only its end takes that back: a kill before it may leave it, but
      // no longer than the source.
      const bool given_ahead = copied.size() <= std::max(old.size(), source.size());
      EXPECT_EQ(wrong_after_failure(copied, source, old, cut_fails || given_ahead), "")
          << "after the kill";
    } else {
      EXPECT_EQ(r.status, 2) << "signal " << r.signal << ": " << r.err;
      EXPECT_EQ(r.out, shown);
      EXPECT_TRUE(r.err.starts_with("panic: write " + dst_arg + ": ") ||
                  r.err.starts_with("panic: read " + src.string() + ": "))
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      if (judged) {
        const std::string wrong = wrong_after_failure(copied, source, old, cut_fails);
        // A clone of the old bytes, then a copy again that failed: the
        // old source's bytes stand where the destination's old ones stood.
        const bool cloned_old =
            rewrote && (wrong_after_failure(copied, source, before, cut_fails).empty() ||
                        wrong_after_failure(copied, before, old, cut_fails).empty());
        if (!cloned_old) {
          EXPECT_EQ(wrong, "");
        }
      }
      if (twist == Twist::limited && !one_file) {
        const Fault* const both[] = {one, two};
        const bool by_a_fault = std::any_of(std::begin(both), std::end(both), [&](const Fault* f) {
          const std::string words = described(*f);
          return !words.empty() && r.err.ends_with(": " + words + "\n");
        });
        if (!by_a_fault) {
          EXPECT_EQ(r.err, "panic: write " + dst_arg + ": file too large\n");
        }
      }
    }
    // A destination the run failed before touching (its first cut was
    // refused; a copy over itself given up) keeps what it held, blocks
    // reserved past its end included.
    const bool untouched = r.status != 0 && (one_file || old_size >= 0) && copied == old &&
                           held_by(dst, here.block_size()) == held_before;
    if (!no_cut && !untouched) {
      const off_t end =
          (st.st_size + here.block_size() - 1) / here.block_size() * here.block_size();
      const off_t past = bytes_mapped_from(dst, end);
      if (past >= 0) {
        EXPECT_EQ(past, 0) << "blocks past the end";
      } else {
        EXPECT_LE(st.st_blocks * 512, end) << "blocks past the end";
      }
    }
    fs::remove(made, ignored);
    fs::remove_all(at("view"), ignored);
    if (twist == Twist::full) {
      fs::remove(at("dst"), ignored);
      fs::remove(at("filler"), ignored);
    }
  }
  if (HasFatalFailure()) return;
  EXPECT_GT(killed_runs, 0) << "no run was killed while strace held one of its calls";
  if (clones) {
    EXPECT_GT(rewrites_in_a_hold, 0) << "no source was rewritten while strace held its clone";
  }
}

INSTANTIATE_TEST_SUITE_P(OnEachFs, CrossedFaultsOnFsTest, all_kinds,
                         [](const auto& info) { return std::string(name_of(info.param)); });

// A destination that exists, or not, for the tests of refused writes.
enum class Dst { existing, new_file };

void PrintTo(Dst dst, std::ostream* os) { *os << (dst == Dst::existing ? "existing" : "new"); }

std::string param_name(FsKind kind, Dst dst) {
  return std::string(name_of(kind)) + (dst == Dst::existing ? "_existing" : "_new");
}

// Puts the file system back to read-write however the test ends, so that
// the next test and the clean-up find it writable.
class ReadOnlyFor {
 public:
  explicit ReadOnlyFor(LoopFs& fs) : fs_(fs), ok_(fs.set_read_only(true)) {}
  ~ReadOnlyFor() {
    if (ok_) fs_.set_read_only(false);
  }
  bool ok() const { return ok_; }

 private:
  LoopFs& fs_;
  bool ok_;
};

class ReadOnlyTest : public OnFsTest,
                     public ::testing::WithParamInterface<std::tuple<FsKind, Dst>> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    use_shared(std::get<0>(GetParam()));
  }
};

TEST_P(ReadOnlyTest, RefusesToOpenTheDestinationAndChangesNothing) {
  const bool existing = std::get<1>(GetParam()) == Dst::existing;
  const fs::path src = path("src");
  write_file(src, pattern_bytes(3 * 4096 + 5));
  if (existing) write_file(on("dst"), "old bytes\n", 0600);
  struct stat before = {};
  ::stat(on("dst").c_str(), &before);

  Outcome r;
  {
    const ReadOnlyFor read_only(*fs_);
    if (!read_only.ok()) GTEST_SKIP() << "cannot remount " << name_of(fs_->kind()) << " read-only";
    r = dravel_on({.args = {src.string(), "dst"}});
  }

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress(src.string(), "dst"));
  EXPECT_EQ(r.err, "panic: open dst: read-only file system\n");
  if (existing) {
    struct stat after = {};
    ::stat(on("dst").c_str(), &after);
    EXPECT_EQ(read_file(on("dst")), "old bytes\n");
    EXPECT_EQ(mode_of(on("dst")), 0600U);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  } else {
    EXPECT_FALSE(fs::exists(on("dst")));
  }
}

INSTANTIATE_TEST_SUITE_P(OnEachFs, ReadOnlyTest,
                         ::testing::Combine(all_kinds,
                                            ::testing::Values(Dst::existing, Dst::new_file)),
                         [](const auto& info) {
                           return param_name(std::get<0>(info.param), std::get<1>(info.param));
                         });

// The smallest images each file system allows, to be filled quickly.
off_t small_size(FsKind kind) {
  switch (kind) {
    case FsKind::xfs:
    case FsKind::xfs_1k:
    case FsKind::xfs_noreflink:
      return 320 * MiB;
    case FsKind::btrfs:
    case FsKind::btrfs_zstd:
      return 128 * MiB;
    case FsKind::ext4:
    case FsKind::ext4_1k:
    case FsKind::tmpfs:
      break;
  }
  return 64 * MiB;
}

class FullFsTest : public OnFsTest, public ::testing::WithParamInterface<std::tuple<FsKind, Dst>> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    use_own(std::get<0>(GetParam()), small_size(std::get<0>(GetParam())));
  }
};

// The source is larger than the room left plus what an old destination
// frees: the copy must fail on the destination, and what it wrote must be
// the start of the source, without blocks reserved past it. An old
// destination larger than the room left shows a copy-on-write file system
// that cannot overwrite it in place: its old tail must not stay behind the
// new bytes.
TEST_P(FullFsTest, FailsWithoutHoldingBlocksPastTheEnd) {
  const bool existing = std::get<1>(GetParam()) == Dst::existing;
  const fs::path src = path("src");
  ASSERT_TRUE(write_pattern_file(src, 32 * MiB));
  if (existing) {
    ASSERT_TRUE(write_pattern_file(on("dst"), 24 * MiB, 7));
  }
  if (!fill(*fs_, 4 * MiB)) GTEST_SKIP() << "cannot fill " << name_of(fs_->kind());

  const Outcome r = dravel_on({.args = {src.string(), "dst"}});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress(src.string(), "dst"));
  EXPECT_EQ(r.err, "panic: write dst: no space left on device\n");
  EXPECT_TRUE(prefix_of(on("dst"), src));
  expect_no_blocks_past_end(*fs_, on("dst"));
}

INSTANTIATE_TEST_SUITE_P(OnEachFs, FullFsTest,
                         ::testing::Combine(all_kinds,
                                            ::testing::Values(Dst::existing, Dst::new_file)),
                         [](const auto& info) {
                           return param_name(std::get<0>(info.param), std::get<1>(info.param));
                         });

// A sparse source that ends in a hole, over an old file, when writing over
// the old bytes finds the filesystem full or the quota reached once, by
// each way of moving bytes: the old bytes ahead are given up to make room,
// and the copy still ends at the source's length, with its holes kept. The
// file keeps its length while the rest is written: a write past its end
// would make XFS reserve blocks that the next data range takes in.
// Where the write that finds no room falls: inside the first data range
// (its second buffer), or at the first write of the second.
enum class Full { inside_a_range, at_the_next_range };
enum class OldLength { longer, equal, shorter };

const char* name_of(Full full) {
  return full == Full::inside_a_range ? "inside_a_range" : "at_the_next_range";
}

const char* name_of(OldLength old) {
  switch (old) {
    case OldLength::longer:
      return "longer";
    case OldLength::equal:
      return "equal";
    case OldLength::shorter:
      break;
  }
  return "shorter";
}

void PrintTo(Full full, std::ostream* os) { *os << name_of(full); }
void PrintTo(OldLength old, std::ostream* os) { *os << name_of(old); }

class RoomForSparseTest
    : public OnFsTest,
      public ::testing::WithParamInterface<std::tuple<FsKind, Full, const char*, OldLength>> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (!strace_works()) GTEST_SKIP() << why_strace_cannot();
    use_shared(std::get<0>(GetParam()));
  }
};

TEST_P(RoomForSparseTest, EndsAtTheSourcesLengthWithItsHoles) {
  const auto [kind, full, error, old] = GetParam();
  // Three data ranges, then a hole of 1 MiB to the end.
  constexpr off_t size = 3 * MiB;
  // Beside the destination; a clone, which would share it whole, is
  // refused.
  make_sparse(on("src"), size, {{0, 262144}, {MiB, 262144}, {2 * MiB, 65536}});
  constexpr off_t data = 262144 + 262144 + 65536;
  const off_t old_size = old == OldLength::longer  ? 4 * MiB
                         : old == OldLength::equal ? size
                                                   : 3 * MiB / 2;
  write_file(on("dst"), pattern_bytes(static_cast<std::size_t>(old_size), 21));
  // A write over old bytes finds no room, once: the second of the first
  // range (two buffers), or the first of the second.
  const std::string fault =
      std::string("error=") + error + (full == Full::inside_a_range ? ":when=2" : ":when=3");
  const std::vector<std::string> injections = {sys::ioctl("error=EOPNOTSUPP"), sys::write(fault)};

  const Outcome r =
      dravel_on({.args = {"src", "dst"}, .wrapper = strace_with(injections, {on("dst")})});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  EXPECT_EQ(fs::file_size(on("dst")), static_cast<std::uintmax_t>(size));
  EXPECT_TRUE(same_bytes(on("dst"), on("src")));
  fs_->sync();
  EXPECT_LE(blocks_of(on("dst")) * 512, data + 3 * 65536) << "blocks where the source has holes";
}

INSTANTIATE_TEST_SUITE_P(
    OnEachFs, RoomForSparseTest,
    ::testing::Combine(all_kinds, ::testing::Values(Full::inside_a_range, Full::at_the_next_range),
                       ::testing::Values("ENOSPC", "EDQUOT"),
                       ::testing::Values(OldLength::longer, OldLength::equal, OldLength::shorter)),
    [](const auto& info) {
      return std::string(name_of(std::get<0>(info.param))) + "_" +
             name_of(std::get<1>(info.param)) + "_" + std::get<2>(info.param) + "_" +
             name_of(std::get<3>(info.param));
    });

// Btrfs writes new bytes to new blocks and frees the old ones only when
// nothing refers to them: on a file system without room for both, an old
// destination must give up its blocks before the new bytes come. It stays
// the same file, so a hard link sees the new bytes. A stream source (a
// pipe) cannot give again the bytes that were in hand when the file system
// turned out full; a sparse source that ends in a hole still gives the
// destination its whole length.
enum class LargeSource { file, pipe, sparse };

const char* name_of(LargeSource source) {
  switch (source) {
    case LargeSource::file:
      return "file";
    case LargeSource::pipe:
      return "pipe";
    case LargeSource::sparse:
      break;
  }
  return "sparse_ending_in_a_hole";
}

class NearlyFullCopyOnWriteTest : public OnFsTest,
                                  public ::testing::WithParamInterface<LargeSource> {};

TEST_P(NearlyFullCopyOnWriteTest, ReplacesALargeFile) {
  const bool stream = GetParam() == LargeSource::pipe;
  use_own(FsKind::btrfs, 256 * MiB);
  if (IsSkipped()) return;
  const fs::path src = path("src");
  ASSERT_TRUE(write_pattern_file(src, 150 * MiB, 1));
  if (GetParam() == LargeSource::sparse) fs::resize_file(src, 170 * MiB);
  ASSERT_TRUE(write_pattern_file(on("dst"), 150 * MiB, 2));
  fs::create_hard_link(on("dst"), on("link"));
  fs_->sync();
  struct stat before = {};
  ::stat(on("dst").c_str(), &before);
  const fs::path given = stream ? path("in") : src;
  std::unique_ptr<Helper> feeder;
  if (stream) {
    ASSERT_EQ(::mkfifo(given.c_str(), 0644), 0);
    feeder = std::make_unique<Helper>([&] { return feed_fifo(given, src); });
  }

  const Outcome r = dravel_on({.args = {given.string(), "dst"}});

  if (feeder) {
    EXPECT_EQ(feeder->finish(std::chrono::seconds{5}), 0) << "the feeder failed or never ended";
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(given.string(), "dst") + "done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fs::file_size(on("dst")), fs::file_size(src));
  EXPECT_TRUE(same_bytes(on("dst"), src));
  EXPECT_TRUE(same_bytes(on("link"), src));
  struct stat after = {};
  ::stat(on("dst").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(mode_of(on("dst")), 0755U);
  expect_no_blocks_past_end(*fs_, on("dst"));
}

INSTANTIATE_TEST_SUITE_P(Sources, NearlyFullCopyOnWriteTest,
                         ::testing::Values(LargeSource::file, LargeSource::pipe,
                                           LargeSource::sparse),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// A destination replaced by a longer source gets blocks reserved for the
// bytes it lacks, and no more: none past the new end.
class GrowingReplaceTest : public OnFsTest, public ::testing::WithParamInterface<FsKind> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    use_shared(GetParam());
  }
};

TEST_P(GrowingReplaceTest, HoldsNoBlocksPastTheNewEnd) {
  const fs::path src = path("src");
  ASSERT_TRUE(write_pattern_file(src, 3 * MiB, 5));
  ASSERT_TRUE(write_pattern_file(on("dst"), MiB, 6));

  const Outcome r = dravel_on({.args = {src.string(), "dst"}});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(on("dst"), src));
  expect_no_blocks_past_end(*fs_, on("dst"));
}

INSTANTIATE_TEST_SUITE_P(OnEachFs, GrowingReplaceTest, all_kinds,
                         [](const auto& info) { return std::string(name_of(info.param)); });

// Between a tmpfs and ext4, copy_file_range refuses (EXDEV) at once, and
// read and write move the bytes, 128 KiB at a time: faster there than
// sendfile, which moves them through a 64 KiB pipe.
TEST_F(OnFsTest, TmpfsToExt4GoesByReadAndWrite) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (no ptrace?)";
  use_shared(FsKind::ext4);
  if (IsSkipped()) return;
  const LoopFs& tmp = SharedFs::get(FsKind::tmpfs);
  if (!tmp.ok()) GTEST_SKIP() << "tmpfs: " << tmp.why_not();
  const fs::path src = tmp.root() / ("src-" + std::to_string(::getpid()));
  const struct Remover {
    fs::path file;
    ~Remover() { ::unlink(file.c_str()); }
  } remover{src};
  constexpr off_t size = 3 * MiB + 5;
  ASSERT_TRUE(write_pattern_file(src, size, 4));
  ASSERT_NE(device_of(src), device_of(on(""))) << "tmpfs and ext4 on one device";
  const fs::path trace = path("trace");
  const std::string calls = "trace=" + sys::copy_file_range.set() + "," + sys::sendfile.set() +
                            "," + sys::read.set() + "," + sys::write.set();

  const Outcome r = dravel_on(
      {.args = {src.string(), "dst"}, .wrapper = strace_tracing(trace, {src, on("dst")}, {calls})});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(on("dst"), src));
  const std::string log = read_file(trace);
  const std::vector<std::string> kernel_copies = calls_in(log, sys::copy_file_range);
  ASSERT_EQ(kernel_copies.size(), 1U) << log;
  EXPECT_TRUE(kernel_copies.front().ends_with("EXDEV (Invalid cross-device link)")) << log;
  EXPECT_TRUE(calls_in(log, sys::sendfile).empty()) << log;
  // One write per full buffer and one for the 5 bytes left; one read more
  // sees the end.
  constexpr std::size_t buffers = (size + 131071) / 131072;
  EXPECT_EQ(calls_in(log, sys::write).size(), buffers) << log;
  EXPECT_EQ(calls_in(log, sys::read).size(), buffers + 1) << log;
}

// Flips one byte of the image where the given bytes are stored; the file
// system's checksum then fails on them.
bool damage_image(const fs::path& image, const std::string& needle) {
  const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr std::size_t chunk = std::size_t{4} << 20;
  std::string buf(chunk + needle.size(), '\0');
  bool done = false;
  // Reads overlap by the needle's length, so that it is found across
  // chunk boundaries.
  for (off_t at = 0; !done;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n <= 0) break;
    const std::size_t hit = std::string_view(buf.data(), static_cast<std::size_t>(n)).find(needle);
    if (hit != std::string_view::npos) {
      const char flipped = static_cast<char>(~buf[hit + 100]);
      done = ::pwrite(fd, &flipped, 1, at + static_cast<off_t>(hit) + 100) == 1 && ::fsync(fd) == 0;
    }
    if (static_cast<std::size_t>(n) < buf.size()) break;
    at += static_cast<off_t>(chunk);
  }
  ::close(fd);
  return done;
}

// A source whose bytes the file system refuses to give (a failed data
// checksum): the fault is the source's, whichever call met it, and the
// destination (on ext4, which reserves blocks for a large copy) keeps the
// bytes before the damage and no blocks past them.
TEST_F(OnFsTest, DamagedSourceIsBlamedOnTheSource) {
  LoopFs dst_fs(FsKind::ext4, 64 * MiB);
  if (!dst_fs.ok()) GTEST_SKIP() << "ext4: " << dst_fs.why_not();
  use_own(FsKind::btrfs, 128 * MiB);
  if (IsSkipped()) return;
  ASSERT_TRUE(write_pattern_file(on("src"), 2 * MiB, 3));
  const std::string bytes = read_file(on("src"));
  ASSERT_TRUE(fs_->unmount());
  if (!damage_image(fs_->image(), bytes.substr(MiB, 4096)))
    GTEST_SKIP() << "the source's bytes are not in the image as written";
  ASSERT_TRUE(fs_->mount()) << fs_->why_not();
  const fs::path src = on("src");
  const fs::path dst = dst_fs.root() / "dst";

  const Outcome r = dravel({src.string(), dst.string()});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress(src.string(), dst.string()));
  EXPECT_EQ(r.err, "panic: read " + src.string() + ": input/output error\n");
  const std::string copied = read_file(dst);
  EXPECT_LE(copied.size(), static_cast<std::size_t>(MiB)) << "bytes past the damaged block";
  EXPECT_TRUE(copied == bytes.substr(0, copied.size())) << "not the start of the source";
  expect_no_blocks_past_end(dst_fs, dst);
}

// Reserves `length` bytes of blocks at `offset` without changing the
// file's length, as fallocate -n does.
bool reserve(const fs::path& file, off_t offset, off_t length) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  const bool reserved = fd >= 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0;
  if (fd >= 0) ::close(fd);
  return reserved;
}

off_t rounded_up(off_t at, off_t unit) { return (at + unit - 1) / unit * unit; }

// Blocks past the end of an old destination, wherever they lie, in each
// way the bytes go: a clone, data ranges, a stream. The file system's map
// (FIEMAP) must show none after "done.", as after cp; the source, whose
// own blocks past its end are no budget for the destination's, keeps
// them.
struct PastTheEndCase {
  const char* name;
  FsKind kind;
  bool beside;  // the source on the same file system: a clone where it can
  off_t src_size;
  std::vector<Extent> src_data;
  Extent src_reserved;  // length 0: none
  off_t dst_size;
  Extent dst_reserved;
  friend void PrintTo(const PastTheEndCase& c, std::ostream* os) { *os << c.name; }
};

class PastTheEndTest : public OnFsTest, public ::testing::WithParamInterface<PastTheEndCase> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    use_shared(GetParam().kind);
  }
};

TEST_P(PastTheEndTest, NoBlockIsLeftThere) {
  const PastTheEndCase& c = GetParam();
  const fs::path src = c.beside ? on("src") : path("src");
  make_sparse(src, c.src_size, c.src_data);
  if (c.src_reserved.length > 0) {
    ASSERT_TRUE(reserve(src, c.src_reserved.offset, static_cast<off_t>(c.src_reserved.length)));
  }
  write_file(on("dst"), pattern_bytes(static_cast<std::size_t>(c.dst_size), 7));
  ASSERT_TRUE(reserve(on("dst"), c.dst_reserved.offset, static_cast<off_t>(c.dst_reserved.length)));
  const std::string source = read_file(src);
  const off_t src_end = rounded_up(c.src_size, fs_->block_size());
  const off_t src_past = bytes_mapped_from(src, src_end);
  ASSERT_GT(bytes_mapped_from(on("dst"), rounded_up(c.src_size, fs_->block_size())), 0)
      << "nothing reserved where the copy ends";

  const Outcome r = dravel_on({.args = {src.string(), "dst"}});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(src.string(), "dst") + "done.\n");
  EXPECT_TRUE(read_file(on("dst")) == source) << "other bytes";
  fs_->sync();
  EXPECT_EQ(bytes_mapped_from(on("dst"), src_end), 0) << "blocks past the end";
  EXPECT_TRUE(read_file(src) == source) << "the source changed";
  EXPECT_EQ(bytes_mapped_from(src, src_end), src_past) << "the source's own blocks changed";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PastTheEndTest,
    ::testing::Values(
        // Its data ranges over a file as long, reserved past its end; the
        // source holds more blocks past its own end than the file does.
        PastTheEndCase{"sparse_on_ext4",
                       FsKind::ext4,
                       true,
                       8 * MiB,
                       {{0, MiB}},
                       {8 * MiB, 2 * MiB},
                       8 * MiB,
                       {8 * MiB, MiB}},
        // Blocks of 1 KiB, four to a page: the last block of the copy
        // ends short of where a page would.
        PastTheEndCase{"stream_on_xfs_with_1k_blocks",
                       FsKind::xfs_1k,
                       false,
                       1000,
                       {{0, 1000}},
                       {0, 0},
                       1,
                       {0, 4096}},
        PastTheEndCase{
            "clone_on_xfs", FsKind::xfs, true, MiB, {{0, MiB}}, {MiB, 2 * MiB}, 3, {MiB, MiB}},
        PastTheEndCase{"clone_far_out_on_xfs",
                       FsKind::xfs,
                       true,
                       MiB,
                       {{0, MiB}},
                       {0, 0},
                       3,
                       {100 * MiB, MiB}},
        PastTheEndCase{"clone_far_out_on_btrfs",
                       FsKind::btrfs,
                       true,
                       MiB,
                       {{0, MiB}},
                       {0, 0},
                       3,
                       {100 * MiB, MiB}},
        PastTheEndCase{"stream_far_out_on_ext4",
                       FsKind::ext4,
                       false,
                       300000,
                       {{0, 300000}},
                       {0, 0},
                       5000,
                       {64 * MiB, 64 * KiB}}),
    [](const auto& info) { return std::string(info.param.name); });

// A sparse source holding blocks past its end (reserved by another tool,
// or XFS's own preallocation) shows as many blocks as its size, or more:
// its holes are still holes in the copy, not zeros written out.
TEST_F(OnFsTest, SparseSourceWithBlocksPastItsEndKeepsItsHoles) {
  use_shared(FsKind::ext4);
  if (IsSkipped()) return;
  const std::vector<Extent> data = {{255850, 498186}};
  make_sparse(path("src"), 1068013, data);
  if (!reserve(path("src"), 1068013, 843896)) GTEST_SKIP() << "cannot reserve blocks in /tmp";
  ASSERT_GE(blocks_of(path("src")) * 512, 1068013) << "the source does not look dense";

  const Outcome r = dravel_on({.args = {path("src").string(), "dst"}});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(on("dst")) == read_file(path("src")));
  fs_->sync();
  EXPECT_LE(blocks_of(on("dst")) * 512, bytes_of_blocks(data, fs_->block_size()) + 64 * KiB)
      << "the holes were written as zeros";
}

// One file seen under two device numbers (an overlay's merged directory and
// its upper directory; a FUSE view and the directory it shows) is two
// files to the copy, which writes the file's bytes over themselves. Where
// the copy would give up old bytes ahead of it (to make room on a full
// disk, or where a punch is refused), those are the source's own bytes
// not yet read: the source must come out whole, and "done." only with its
// bytes in place.
void expect_source_whole(const Outcome& r, const std::string& src, const std::string& dst,
                         const std::string& before, const std::string& after) {
  EXPECT_TRUE(after == before) << "the source lost its bytes: " << after.size() << " of "
                               << before.size() << " left";
  if (r.status == 0) {
    EXPECT_EQ(r.out, progress(src, dst) + "done.\n");
    return;
  }
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress(src, dst));
  EXPECT_EQ(r.err, "panic: write " + dst + ": no space left on device\n");
}

class SourceSeenAnotherWayTest : public OnFsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SourceSeenAnotherWayTest, OverlayOnAFullCopyOnWriteFs) {
  const bool from_merged = GetParam();
  use_own(FsKind::btrfs, 128 * MiB);
  if (IsSkipped()) return;
  for (const char* dir : {"lower", "upper", "work", "merged"}) fs::create_directories(on(dir));
  write_pattern_file(on("upper") / "f", 8 * MiB, 21);
  const std::string before = read_file(on("upper") / "f");
  const std::string options = "lowerdir=" + on("lower").string() +
                              ",upperdir=" + on("upper").string() +
                              ",workdir=" + on("work").string();
  const PrivateMounts overlay([&]() -> std::string {
    if (::mount("overlay", on("merged").c_str(), "overlay", 0, options.c_str()) == 0) return "";
    return std::string("cannot mount an overlay: ") + std::strerror(errno);
  });
  if (!overlay.why_not().empty()) GTEST_SKIP() << overlay.why_not();
  const fs::path merged = overlay.at(on("merged") / "f");
  const fs::path upper = on("upper") / "f";
  ASSERT_NE(device_of(merged), device_of(upper)) << "one device for both views";
  ASSERT_TRUE(read_file(merged) == before) << "the overlay does not show the upper file";
  ASSERT_TRUE(fill(*fs_, 256 * KiB)) << "cannot fill btrfs";
  const fs::path src = from_merged ? merged : upper;
  const fs::path dst = from_merged ? upper : merged;

  const Outcome r = dravel({src.string(), dst.string()});

  expect_source_whole(r, src.string(), dst.string(), before, read_file(upper));
}

TEST_P(SourceSeenAnotherWayTest, FuseViewThatRefusesToPunch) {
  const bool from_view = GetParam();
  if (const std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;
  use_shared(FsKind::ext4);
  if (IsSkipped()) return;
  fs::create_directories(on("backing"));
  fs::create_directories(path("mnt"));
  // Refusing a grow too, the view cannot be told to be the file (DST is
  // grown by a byte for that): it must be kept whole all the same.
  for (const std::vector<std::string>& switches :
       {std::vector<std::string>{"--refuse-punch"}, {"--refuse-punch", "--refuse-grow"}}) {
    SCOPED_TRACE(switches.back());
    // A little data, a hole, and the last MiB: a cut made where the hole
    // begins would take the last MiB before it is read.
    make_sparse(on("backing") / "f", 4 * MiB, {{0, 100}, {3 * MiB, static_cast<std::size_t>(MiB)}});
    const std::string before = read_file(on("backing") / "f");
    const FuseMount view(on("backing"), path("mnt"), switches);
    ASSERT_EQ(view.why_not(), "");
    const fs::path shown = view.at("f");
    ASSERT_NE(device_of(shown), device_of(on("backing") / "f")) << "one device for both views";
    const fs::path src = from_view ? shown : on("backing") / "f";
    const fs::path dst = from_view ? on("backing") / "f" : shown;

    const Outcome r = dravel({src.string(), dst.string()});

    EXPECT_EQ(r.status, 0) << r.err;
    expect_source_whole(r, src.string(), dst.string(), before, read_file(on("backing") / "f"));
    fs::remove(on("backing") / "f");
  }
}

// The punches into the directory are refused, so that the copy would cut
// there.
TEST_P(SourceSeenAnotherWayTest, BindfsViewThatKeepsItsLength) {
  const bool from_view = GetParam();
  if (!strace_works()) GTEST_SKIP() << why_strace_cannot();
  use_shared(FsKind::ext4);
  if (IsSkipped()) return;
  fs::create_directories(on("backing"));
  fs::create_directories(path("mnt"));
  make_sparse(on("backing") / "f", 4 * MiB, {{0, 100}, {3 * MiB, static_cast<std::size_t>(MiB)}});
  const std::string before = read_file(on("backing") / "f");
  const std::unique_ptr<PrivateMounts> view = bindfs_view(on("backing"), path("mnt"));
  if (view == nullptr) GTEST_SKIP() << "bindfs cannot be mounted here";
  const fs::path shown = view->at(path("mnt") / "f");
  ASSERT_NE(device_of(shown), device_of(on("backing") / "f")) << "one device for both views";
  ASSERT_TRUE(read_file(shown) == before) << "bindfs does not show the file";
  const fs::path src = from_view ? shown : on("backing") / "f";
  const fs::path dst = from_view ? on("backing") / "f" : shown;

  const Outcome r = dravel({.args = {src.string(), dst.string()},
                            .wrapper = strace_with({sys::fallocate("error=EOPNOTSUPP")})});

  EXPECT_EQ(r.status, 0) << r.err;
  expect_source_whole(r, src.string(), dst.string(), before, read_file(on("backing") / "f"));
}

// The file grows through the directory just after the view was asked its
// length, which the view then keeps: the two look unlike in length. From
// the view, the copy reads the old length and must not cut the file back
// to it; onto the view, a sparse file grown past the length the view
// shows must not be cut to it before its data is read.
TEST_P(SourceSeenAnotherWayTest, BindfsViewShowingAnOldLength) {
  const bool from_view = GetParam();
  use_shared(FsKind::ext4);
  if (IsSkipped()) return;
  fs::create_directories(on("backing"));
  fs::create_directories(path("mnt"));
  const fs::path file = on("backing") / "f";
  if (from_view) {
    write_file(file, pattern_bytes(100000, 3));
  } else {
    make_sparse(file, MiB, {{0, 4096}});
  }
  const std::unique_ptr<PrivateMounts> view = bindfs_view(on("backing"), path("mnt"));
  if (view == nullptr) GTEST_SKIP() << "bindfs cannot be mounted here";
  const fs::path shown = view->at(path("mnt") / "f");
  const auto old_length = static_cast<std::uintmax_t>(from_view ? 100000 : MiB);
  ASSERT_EQ(fs::file_size(shown), old_length);
  if (from_view) {
    std::ofstream(file, std::ios::app) << pattern_bytes(50000, 4);
  } else {
    make_sparse(path("more"), 4096, {{0, 4096}});
    std::ofstream(file, std::ios::in | std::ios::out).seekp(2 * MiB) << read_file(path("more"));
  }
  const std::string before = read_file(file);
  ASSERT_EQ(fs::file_size(shown), old_length) << "the view does not keep the length it showed";
  const fs::path src = from_view ? shown : file;
  const fs::path dst = from_view ? file : shown;

  const Outcome r = dravel({src.string(), dst.string()});

  expect_source_whole(r, src.string(), dst.string(), before, read_file(file));
}

INSTANTIATE_TEST_SUITE_P(BothWays, SourceSeenAnotherWayTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "from_the_view" : "onto_the_view");
                         });

// A sparse source that grows at its end while the copy is in its last
// hole: the copy was told there is no more data, then finds the source
// longer. The new bytes are data, not a hole: they are copied, or the copy
// ends where the bytes read did, never with zeros the source never had.
// strace holds the question for the length until the data is appended.
TEST_F(OnFsTest, SparseSourceGrowingAtItsEnd) {
  if (!strace_works()) GTEST_SKIP() << why_strace_cannot();
  use_shared(FsKind::ext4);
  if (IsSkipped()) return;
  const fs::path src = on("src");
  make_sparse(src, 4 * MiB, {{0, static_cast<std::size_t>(MiB)}});
  const std::string more = pattern_bytes(static_cast<std::size_t>(MiB), 9);
  const fs::path trace = path("trace");
  std::atomic<bool> finished = false;
  std::atomic<bool> grown = false;
  std::thread grower([&] {
    while (!finished) {
      // Told there is no data past the first MiB: the next question waits.
      if (read_file(trace).find("ENXIO") != std::string::npos) {
        const int fd = ::open(src.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        grown = fd >= 0 && ::write(fd, more.data(), more.size()) == std::ssize(more);
        if (fd >= 0) ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const Outcome r =
      dravel_on({.args = {"src", "dst"},
                 .wrapper = strace_tracing(trace, {src},
                                           {"trace=" + sys::lseek.set(),
                                            "inject=" + sys::lseek("delay_enter=500000:when=5")})});
  finished = true;
  grower.join();
  ASSERT_TRUE(grown) << "the source was not grown while the copy asked about it";
  ASSERT_NE(read_file(trace).find("(DELAYED)"), std::string::npos) << "no question was held";

  EXPECT_EQ(r.status, 0) << r.err;
  const std::string source = read_file(src);
  const std::string copied = read_file(on("dst"));
  if (copied.size() == source.size()) {
    EXPECT_TRUE(copied == source) << "zeros where the source has data";
  } else {
    EXPECT_EQ(copied.size(), static_cast<std::size_t>(4 * MiB));
    EXPECT_TRUE(copied == source.substr(0, copied.size()));
  }
}

// On a Btrfs that compresses, a copy is compressed as cp's is: blocks
// reserved for it ahead of the writes are written uncompressed, and the
// file stays so. What the copy costs the disk, the used space it adds, is
// held against cp's.
off_t used_bytes(const LoopFs& fs) {
  fs.sync();
  struct statvfs st = {};
  if (::statvfs(fs.root().c_str(), &st) < 0) return -1;
  return static_cast<off_t>(st.f_blocks - st.f_bfree) * static_cast<off_t>(st.f_frsize);
}

TEST_F(OnFsTest, CompressedAsCpsCopyIs) {
  use_shared(FsKind::btrfs_zstd);
  if (IsSkipped()) return;
  std::string text;
  for (int i = 1; text.size() < static_cast<std::size_t>(8 * MiB); ++i)
    text += std::to_string(i) + "\n";
  write_file(path("src"), text);

  const off_t before = used_bytes(*fs_);
  ASSERT_EQ(std::system(("cp " + path("src").string() + " " + on("cp").string()).c_str()), 0);
  const off_t by_cp = used_bytes(*fs_) - before;
  ASSERT_LT(by_cp, std::ssize(text) / 2) << "the file system does not compress";
  const Outcome r = dravel_on({.args = {path("src").string(), "dst"}});
  const off_t by_dravel = used_bytes(*fs_) - before - by_cp;

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(on("dst")) == text);
  EXPECT_LE(by_dravel, by_cp + by_cp / 4 + 256 * KiB) << "cp's copy took " << by_cp;
}

// New medium files onto XFS, as a build writes them: a file cut (even to
// its own length) is written back when it is closed, where one only
// written waits for the flusher. The sectors the loop device writes while
// the copies run are held against cp's. The measure is checked first: a
// same-length cut before the close does show.
TEST_F(OnFsTest, NewFilesOntoXfsAreNotWrittenBackAtClose) {
  use_shared(FsKind::xfs);
  if (IsSkipped()) return;
  hold_the_disk();
  const std::string data = pattern_bytes(512 * KiB, 5);
  write_file(path("src"), data);
  constexpr int files = 16;
  const auto written_by = [&](const std::function<void(int)>& make) {
    fs_->sync();
    const std::int64_t start = sectors_written(*fs_);
    for (int i = 0; i < files; ++i) make(i);
    return sectors_written(*fs_) - start;
  };
  const std::int64_t by_a_cut = written_by([&](int i) {
    const fs::path file = on("cut" + std::to_string(i));
    write_file(file, data);
    fs::resize_file(file, data.size());
  });
  ASSERT_GE(by_a_cut, files * 512 * KiB / 512) << "a cut before the close shows no write-back";
  // The flusher writes back every file system's pages once the machine
  // holds many dirty ones (another suite's builds, say), whatever the
  // copies did. A copy that makes XFS write back at close does so in every
  // round; so the measure is taken again, up to three times, until a
  // round shows no more writes than cp's.
  std::string rounds;
  for (int round = 0; round < 3; ++round) {
    const std::string tag = std::to_string(round) + "-";
    const std::int64_t by_cp = written_by([&](int i) {
      const std::string command =
          "cp " + path("src").string() + " " + on("cp" + tag + std::to_string(i)).string();
      ASSERT_EQ(std::system(command.c_str()), 0);
    });
    const std::int64_t by_dravel = written_by([&](int i) {
      const Outcome r =
          dravel_on({.args = {path("src").string(), "dravel" + tag + std::to_string(i)}});
      ASSERT_EQ(r.status, 0) << r.err;
    });
    if (by_dravel <= by_cp + 256) return;
    rounds += " " + std::to_string(by_dravel) + " against " + std::to_string(by_cp) + ";";
  }
  ADD_FAILURE() << "sectors written as the copies closed, dravel's against cp's, in each round:"
                << rounds;
}

}  // namespace
}  // namespace dravel_test
