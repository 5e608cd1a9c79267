// The copy on real file systems: ext4, XFS and Btrfs images on loop
// devices, and tmpfs. What the tests look at besides status and output is
// what the file system is left holding: a destination must never keep disk
// blocks past its length, however the copy ended. Every test skips, saying
// why, where the file systems cannot be made (not root, no loop devices, a
// mkfs missing).

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fusemount.hpp"
#include "harness.hpp"
#include "loopfs.hpp"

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
    // As many blocks as the source, which may count a block of its own
    // bookkeeping (ext4's extent index), or as the data needs in blocks of
    // this file system.
    const off_t most =
        std::max<off_t>(src_st.st_blocks * 512, bytes_of_blocks(c.data, fs_->block_size()));
    EXPECT_LE(blocks_of(on("dst")) * 512, most) << "blocks held in the holes";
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
      {"sendfile finds the disk full", &sys::sendfile, "error=ENOSPC:when=2"},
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

bool kernel_copy(const Fault& f) {
  return f.call == &sys::copy_file_range || f.call == &sys::sendfile;
}

// Two faults that can be injected together: into different calls, and not
// one that needs read and write with one into the in-kernel copies.
bool compatible(const Fault& a, const Fault& b) {
  if (a.call != nullptr && a.call == b.call) return false;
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

// One file seen under two device numbers, so that a copy of it over
// itself is not seen by comparing device and inode: file(name) on the
// test's filesystem, in `dir`/upper, and seen(name) the same file through
// the kernel's overlayfs (upper layer, lower and work directories all in
// `dir`) or through the tests' FUSE filesystem over that directory. The
// mount lives in a mount namespace of its own and goes with the object
// however the test ends; why_not() says why there is none, or why what
// was mounted is not two views of one file.
enum class View { none, overlay, fuse };

const char* name_of(View view) { return view == View::overlay ? "overlayfs" : "FUSE"; }

class SecondView {
 public:
  SecondView(View kind, const fs::path& dir, const fs::path& fuse_mnt) : upper_(dir / "upper") {
    write_file(file("probe"), "before");
    if (kind == View::overlay) {
      for (const char* d : {"lower", "work", "merged"}) fs::create_directories(dir / d);
      inside_ = dir / "merged";
      const std::string options = "lowerdir=" + (dir / "lower").string() +
                                  ",upperdir=" + upper_.string() +
                                  ",workdir=" + (dir / "work").string();
      const std::string at = inside_.string();
      overlay_ = std::make_unique<PrivateMounts>(
          [options, at]() -> std::string {
            if (::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0) return "";
            return std::string("mount -t overlay: ") + std::strerror(errno);
          },
          [at] { ::umount2(at.c_str(), 0); });
      why_not_ = overlay_->why_not();
    } else {
      inside_ = fuse_mnt;
      why_not_ = why_no_fuse();
      if (why_not_.empty()) {
        fs::create_directories(fuse_mnt);
        fuse_ = std::make_unique<FuseMount>(upper_, fuse_mnt, std::vector<std::string>{});
        why_not_ = fuse_->why_not();
      }
    }
    if (why_not_.empty()) why_not_ = two_views_of("src");
  }

  const std::string& why_not() const { return why_not_; }
  fs::path file(const std::string& name) const { return upper_ / name; }
  // Through the mount, as any process outside its namespace reaches it.
  fs::path seen(const std::string& name) const {
    return overlay_ ? overlay_->at(inside_ / name) : fuse_->at(name);
  }

 private:
  // Different devices; one inode, one content; and a change made through
  // either path shows through the other.
  std::string two_views_of(const std::string& name) const {
    struct stat a = {};
    struct stat b = {};
    if (::stat(file(name).c_str(), &a) < 0 || ::stat(seen(name).c_str(), &b) < 0)
      return std::string("stat: ") + std::strerror(errno);
    if (a.st_dev == b.st_dev)
      return "both paths on device " + std::to_string(a.st_dev) + ": not two views";
    if (a.st_ino != b.st_ino || read_file(file(name)) != read_file(seen(name)))
      return "inode " + std::to_string(a.st_ino) + " shown as " + std::to_string(b.st_ino) +
             ", or other bytes: not one file";
    write_file(seen("probe"), "through the view");
    if (read_file(file("probe")) != "through the view")
      return "a write through the view does not reach the file";
    write_file(file("probe"), "into the file");
    if (read_file(seen("probe")) != "into the file")
      return "a write into the file does not show through the view";
    return "";
  }

  fs::path upper_;
  fs::path inside_;
  std::string why_not_;
  std::unique_ptr<PrivateMounts> overlay_;
  std::unique_ptr<FuseMount> fuse_;
};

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
  const std::vector<Fault>& all = faults();
  const bool fuse_works = why_no_fuse().empty();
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
    const off_t old_size = old_kind == 0   ? -1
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
    const bool clone_refused = place == Place::beside && below(2) == 0;
    const off_t resized = place == Place::fuse && below(2) == 0 ? below(2 * size + 1) : -1;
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
    const View view_kind = below(3) != 0 ? View::none : below(2) == 0 ? View::overlay : View::fuse;
    const bool source_seen = below(2) == 0;

    std::error_code ignored;
    std::unique_ptr<SecondView> view;
    std::string no_view;
    if (view_kind != View::none) {
      fs::create_directories(on("view/upper"));
      make_sparse(on("view/upper/src"), size, data);
      view = std::make_unique<SecondView>(view_kind, on("view"), path("mnt"));
      if (!view->why_not().empty()) {
        no_view = std::string(", no ") + name_of(view_kind) + " view (" + view->why_not() + ")";
        view.reset();
        fs::remove_all(on("view"), ignored);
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
      shape << ", source "
            << (place == Place::beside     ? (clone_refused ? "beside it, no clone" : "beside it")
                : place == Place::other_fs ? "on another filesystem"
                                           : "on FUSE")
            << (resized >= 0 ? ", resized to " + std::to_string(resized) : "") << no_view;
    }
    shape << ", reserved past the source's end " << src_reserve << " at " << src_gap;
    SCOPED_TRACE(shape.str());

    const fs::path made = view                     ? view->file("src")
                          : place == Place::beside ? on("src")
                          : place == Place::fuse   ? path("backing") / "src"
                                                   : path("src");
    // The destination as this process reaches it, and as dravel is told
    // it (from its working directory on the filesystem).
    const fs::path dst = view ? made : on("dst");
    const std::string dst_arg = !view         ? "dst"
                                : source_seen ? made.lexically_relative(on_).string()
                                              : view->seen("src").string();
    if (!view) {
      fs::create_directories(made.parent_path());
      make_sparse(made, size, data);
      fs::remove(on("dst"), ignored);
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
    fs_->sync();
    const Held held_before = held_by(dst, fs_->block_size());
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
    if (one->plain || two->plain) injections = plain_io;
    for (const Fault* f : {one, two}) {
      if (f->call != nullptr) injections.push_back((*f->call)(f->how));
    }
    if (clone_refused) injections.push_back(sys::ioctl("error=EOPNOTSUPP"));
    std::vector<fs::path> traced = {dst};
    if (view) {
      traced.push_back(view->seen("src"));
    } else if (place != Place::fuse) {
      traced.push_back(src);
    }

    const Outcome r = dravel_on({.args = {src.string(), dst_arg},
                                 .wrapper = strace_with(injections, traced, Fired::maybe)});

    // Unmounted before anything is looked at: the files are then seen as
    // they are on the filesystem, with no mount's cache between.
    fuse.reset();
    view.reset();
    const std::string source = read_file(made);
    const std::string copied = read_file(dst);
    fs_->sync();
    const bool no_cut = one->no_cut || two->no_cut;
    EXPECT_TRUE(source == before || (resized >= 0 && source == resized_source))
        << "the source changed: " << before.size() << " bytes before, " << source.size()
        << " after";
    struct stat st = {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    if (r.status == 0) {
      EXPECT_EQ(r.out, progress(src.string(), dst_arg) + "done.\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(copied.size(), source.size()) << "a copy of the wrong length reported as done";
      EXPECT_TRUE(copied == source) << "other bytes reported as done";
      EXPECT_EQ(mode_of(dst), 0755U);
      if (!no_cut) {
        std::vector<Extent> held;
        for (const Extent& e : data) {
          const off_t end = std::min<off_t>(e.offset + static_cast<off_t>(e.length), st.st_size);
          if (e.offset < end) held.push_back({e.offset, static_cast<std::size_t>(end - e.offset)});
        }
        if (st.st_size > size) held.push_back({size, static_cast<std::size_t>(st.st_size - size)});
        EXPECT_LE(st.st_blocks * 512, bytes_of_blocks(held, fs_->block_size()) + 64 * KiB)
            << "blocks held in the holes";
      }
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, progress(src.string(), dst_arg));
      EXPECT_TRUE(r.err.starts_with("panic: write " + dst_arg + ": ") ||
                  r.err.starts_with("panic: read " + src.string() + ": "))
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(wrong_after_failure(copied, source, old, one->cut_fails || two->cut_fails), "");
    }
    // A destination the run failed before touching (its first cut was
    // refused; a copy over itself given up) keeps what it held, blocks
    // reserved past its end included.
    const bool untouched = r.status != 0 && (view || old_size >= 0) && copied == old &&
                           held_by(dst, fs_->block_size()) == held_before;
    if (!no_cut && !untouched) {
      const off_t end =
          (st.st_size + fs_->block_size() - 1) / fs_->block_size() * fs_->block_size();
      const off_t past = bytes_mapped_from(dst, end);
      if (past >= 0) {
        EXPECT_EQ(past, 0) << "blocks past the end";
      } else {
        EXPECT_LE(st.st_blocks * 512, end) << "blocks past the end";
      }
    }
    fs::remove(made, ignored);
    fs::remove_all(on("view"), ignored);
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
enum class Way { copy_file_range, sendfile, read_write };
enum class OldLength { longer, equal, shorter };

const char* name_of(Way way) {
  switch (way) {
    case Way::copy_file_range:
      return "copy_file_range";
    case Way::sendfile:
      return "sendfile";
    case Way::read_write:
      break;
  }
  return "read_write";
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

void PrintTo(Way way, std::ostream* os) { *os << name_of(way); }
void PrintTo(OldLength old, std::ostream* os) { *os << name_of(old); }

class RoomForSparseTest
    : public OnFsTest,
      public ::testing::WithParamInterface<std::tuple<FsKind, Way, const char*, OldLength>> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (!strace_works()) GTEST_SKIP() << why_strace_cannot();
    use_shared(std::get<0>(GetParam()));
  }
};

TEST_P(RoomForSparseTest, EndsAtTheSourcesLengthWithItsHoles) {
  const auto [kind, way, error, old] = GetParam();
  // Three data ranges, then a hole of 1 MiB to the end.
  constexpr off_t size = 3 * MiB;
  // Beside the destination, since copy_file_range refuses to cross
  // filesystems; a clone, which would share it whole, is refused.
  make_sparse(on("src"), size, {{0, 262144}, {MiB, 262144}, {2 * MiB, 65536}});
  constexpr off_t data = 262144 + 262144 + 65536;
  const off_t old_size = old == OldLength::longer  ? 4 * MiB
                         : old == OldLength::equal ? size
                                                   : 3 * MiB / 2;
  write_file(on("dst"), pattern_bytes(static_cast<std::size_t>(old_size), 21));
  // The second call of the way in use fails once: inside the first range
  // for read and write (two buffers), at the second range for the
  // in-kernel copies (one call a range). Both lie over old bytes.
  const std::string fault = std::string("error=") + error + ":when=2";
  std::vector<std::string> injections = {sys::ioctl("error=EOPNOTSUPP")};
  switch (way) {
    case Way::copy_file_range:
      injections.push_back(sys::copy_file_range(fault));
      break;
    case Way::sendfile:
      injections.push_back(sys::copy_file_range("error=ENOSYS"));
      injections.push_back(sys::sendfile(fault));
      break;
    case Way::read_write:
      injections.insert(injections.end(), plain_io.begin(), plain_io.end());
      injections.push_back(sys::write(fault));
      break;
  }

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
    ::testing::Combine(all_kinds,
                       ::testing::Values(Way::copy_file_range, Way::sendfile, Way::read_write),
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

// Between a tmpfs and ext4, copy_file_range refuses (EXDEV), and the
// kernel still moves the bytes, by sendfile: they never pass through the
// program's buffer.
TEST_F(OnFsTest, TmpfsToExt4GoesBySendfile) {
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
  ASSERT_TRUE(write_pattern_file(src, 3 * MiB + 5, 4));
  const fs::path trace = path("trace");
  const std::string calls = "trace=" + sys::copy_file_range.set() + "," + sys::sendfile.set() +
                            "," + sys::read.set() + "," + sys::write.set();

  const Outcome r = dravel_on(
      {.args = {src.string(), "dst"}, .wrapper = strace_tracing(trace, {src, on("dst")}, {calls})});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(same_bytes(on("dst"), src));
  const std::string log = read_file(trace);
  const std::vector<std::string> kernel_copies = calls_in(log, sys::copy_file_range);
  ASSERT_FALSE(kernel_copies.empty()) << log;
  EXPECT_TRUE(kernel_copies.front().ends_with("EXDEV (Invalid cross-device link)")) << log;
  EXPECT_FALSE(calls_in(log, sys::sendfile).empty()) << log;
  EXPECT_TRUE(calls_in(log, sys::read).empty()) << log;
  EXPECT_TRUE(calls_in(log, sys::write).empty()) << log;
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

// bindfs keeps a file's length for a second (FUSE's attribute cache): a
// view asked through it does not show the length the file was given
// through the directory it shows. A bindfs view, in a mount namespace of
// the test's own; empty where bindfs cannot be mounted here.
std::unique_ptr<PrivateMounts> bindfs_view(const fs::path& backing, const fs::path& mnt) {
  if (std::system("command -v bindfs >/dev/null") != 0) return nullptr;
  const std::string mount = "bindfs --no-allow-other " + backing.string() + " " + mnt.string();
  auto view = std::make_unique<PrivateMounts>(
      [mount]() -> std::string {
        return std::system(mount.c_str()) == 0 ? "" : "bindfs cannot mount here";
      },
      [mnt] { ::umount2(mnt.c_str(), MNT_DETACH); });
  if (!view->why_not().empty()) return nullptr;
  return view;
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
