// What a copy costs the disk it goes to, held against cp's (`cp SRC DST &&
// chmod 755 DST`, run from the same starting state): the space it leaves
// held, and the sectors the device writes before the run returns and once
// everything is synced. Every figure is the filesystem's own answer
// (statvfs, st_blocks, the loop device's count of sectors written), never
// a count of calls. Installs run dravel over files of every shape on every
// filesystem, so no shape may cost more than the plain tool does.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fusefs.hpp"
#include "fusemount.hpp"
#include "harness.hpp"
#include "loopfs.hpp"

namespace dravel_test {
namespace {

// Bytes the filesystem counts as used, once what is in memory is written
// out. On a Btrfs that compresses this is the compressed size, which
// st_blocks does not show.
off_t used_bytes(const LoopFs& fs) {
  fs.sync();
  struct statvfs st = {};
  if (::statvfs(fs.root().c_str(), &st) < 0) return -1;
  return static_cast<off_t>(st.f_blocks - st.f_bfree) * static_cast<off_t>(st.f_frsize);
}

off_t held_bytes(const fs::path& file) { return static_cast<off_t>(blocks_of(file)) * 512; }

bool has_device(const LoopFs& fs) { return !fs.device().empty(); }

bool is_xfs(const LoopFs& fs) {
  return fs.kind() == FsKind::xfs || fs.kind() == FsKind::xfs_1k ||
         fs.kind() == FsKind::xfs_noreflink;
}

// XFS frees the blocks of a file removed a moment ago in the background:
// freed during a copy, they would pass for space the copy gave back.
// Asking it to give back what it preallocated past files' ends waits for
// that work; blocks reserved with fallocate stay.
void settle(const LoopFs& fs) {
  if (!is_xfs(fs)) return;
  struct {
    std::uint32_t version = 1;
    std::uint32_t flags = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t prid = 0;
    std::uint32_t pad32 = 0;
    std::uint64_t min_file_size = 0;
    std::uint64_t pad64[12] = {};
  } request;
  static_assert(sizeof request == 128);
  const unsigned long free_eofblocks = _IOR('X', 58, decltype(request));
  const int fd = ::open(fs.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << fs.root() << ": " << std::strerror(errno);
  EXPECT_EQ(::ioctl(fd, free_eofblocks, &request), 0)
      << "XFS_IOC_FREE_EOFBLOCKS: " << std::strerror(errno);
  ::close(fd);
}

// What one run cost: the space it added (negative where it freed more
// than it took), the blocks DST holds afterwards, and the sectors written
// from its start until it returned and until a sync after it (-1 where
// the filesystem has no device: tmpfs).
struct Cost {
  off_t space = 0;
  off_t held = 0;
  std::int64_t at_return = -1;
  std::int64_t after_sync = -1;
  off_t used_after = 0;  // all the filesystem uses afterwards
};

std::string kib(off_t bytes) {
  std::ostringstream s;
  s << static_cast<double>(bytes) / 1024 << " KiB";
  return s.str();
}

std::string describe(const Cost& c) {
  std::string text = "space " + kib(c.space) + ", held " + kib(c.held);
  if (c.at_return >= 0) {
    text += ", sectors " + std::to_string(c.at_return) + " at return, " +
            std::to_string(c.after_sync) + " after sync";
  }
  return text;
}

// Runs `copy` from a settled state on `fs` and measures what it cost;
// `dst` is DST as the filesystem itself holds it.
Cost measure(const LoopFs& fs, const fs::path& dst, const std::function<void()>& copy) {
  Cost c;
  settle(fs);
  const off_t before = used_bytes(fs);
  const std::int64_t start = has_device(fs) ? sectors_written(fs) : 0;
  copy();
  const std::int64_t returned = has_device(fs) ? sectors_written(fs) : 0;
  c.used_after = used_bytes(fs);
  c.space = c.used_after - before;
  if (has_device(fs)) {
    c.at_return = returned - start;
    c.after_sync = sectors_written(fs) - start;
  }
  c.held = held_bytes(dst);
  return c;
}

// cp's copy, as an installer without dravel makes it.
void copy_with_cp(const fs::path& src, const fs::path& dst) {
  ASSERT_EQ(run_quietly({"cp", src.string(), dst.string()}), 0) << "cp " << src << " " << dst;
  ASSERT_EQ(run_quietly({"chmod", "755", dst.string()}), 0);
}

// Bytes that compress well, as text does, and differ from offset to
// offset: on a Btrfs that compresses, a copy written uncompressed shows.
std::string text_bytes(std::size_t size, unsigned seed) {
  std::string text;
  text.reserve(size + 16);
  for (std::uint64_t i = std::uint64_t{seed} * 10000000; text.size() < size; ++i)
    text += std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

// A file holding `data` at `extents`, holes elsewhere, `size` bytes long.
void write_sparse(const fs::path& path, off_t size, const std::vector<Extent>& extents,
                  unsigned seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  for (const Extent& e : extents) {
    const std::string data = text_bytes(e.length, seed++);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), e.offset), static_cast<ssize_t>(data.size()));
  }
  ASSERT_EQ(::close(fd), 0);
}

// A directory on a filesystem where cp and dravel each copy a source over
// a destination made the same way, one after the other.
class CostFixture : public OnFsTest {
 protected:
  void TearDown() override {
    fuse_.reset();
    OnFsTest::TearDown();
  }

  // A file in the directory: as the copies see it, and as the measured
  // filesystem holds it (for FUSE, the file it shows).
  fs::path seen(const std::string& name) const { return fuse_ ? fuse_->at(name) : on(name); }
  fs::path held(const std::string& name) const { return fuse_ ? on("backing") / name : on(name); }

  // What cp's copy of `src` cost and dravel's, one after the other (cp's
  // first unless `dravel_first`), each over a destination `prepare` makes
  // (false: it could not); both must leave `expected` behind, mode 0755.
  // The destinations are gone afterwards.
  std::optional<std::pair<Cost, Cost>> cp_then_dravel(
      const fs::path& src, const std::string& expected,
      const std::function<bool(const fs::path&)>& prepare, bool dravel_first = false) {
    Cost cost[2];
    for (const bool by_dravel : {dravel_first, !dravel_first}) {
      const std::string dst = by_dravel ? "dravel-dst" : "cp-dst";
      if (!prepare(held(dst))) return std::nullopt;
      cost[by_dravel] = measure(*fs_, held(dst), [&] {
        if (!by_dravel) return copy_with_cp(src, seen(dst));
        const Outcome r = dravel({src.string(), seen(dst).string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, progress(src.string(), seen(dst).string()) + "done.\n");
        EXPECT_EQ(r.err, "");
      });
      if (HasFatalFailure()) return std::nullopt;
      EXPECT_TRUE(read_file(held(dst)) == expected) << dst << " holds other bytes";
      EXPECT_EQ(mode_of(held(dst)), 0755U) << dst;
      fs::remove(held(dst));
    }
    return std::pair{cost[0], cost[1]};
  }

  // The unit the filesystem writes its own records in: a Btrfs tree node
  // (16 KiB as mkfs.btrfs makes it here), a block elsewhere. Which of them
  // a copy dirties depends on where its items fall, so two copies of the
  // same bytes may differ by a few.
  off_t metadata_unit() const {
    const bool btrfs = fs_->kind() == FsKind::btrfs || fs_->kind() == FsKind::btrfs_zstd;
    return btrfs ? std::max<off_t>(16 * KiB, fs_->block_size()) : fs_->block_size();
  }

  std::unique_ptr<FuseMount> fuse_;
};

// Where a measure of dravel's exceeds cp's by more than the slack, which.
std::string worse_than_cp(const Cost& mine, const Cost& cps, off_t space_slack,
                          std::int64_t sector_slack) {
  std::string worse;
  if (mine.space > cps.space + space_slack) worse += " space";
  if (mine.held > cps.held + space_slack) worse += " held";
  if (mine.at_return > cps.at_return + sector_slack) worse += " sectors-at-return";
  if (mine.after_sync > cps.after_sync + sector_slack) worse += " sectors-after-sync";
  return worse;
}

// A key gtest takes for a property: letters, digits and underscores.
std::string property_key(std::string name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// ---------------------------------------------------------------------------
// Every shape on every filesystem.

enum class Target { ext4, xfs, xfs_noreflink, btrfs, btrfs_zstd, btrfs_nearly_full, tmpfs, fuse };

const char* name_of(Target t) {
  switch (t) {
    case Target::ext4:
      return "ext4";
    case Target::xfs:
      return "xfs";
    case Target::xfs_noreflink:
      return "xfs_noreflink";
    case Target::btrfs:
      return "btrfs";
    case Target::btrfs_zstd:
      return "btrfs_zstd";
    case Target::btrfs_nearly_full:
      return "btrfs_nearly_full";
    case Target::tmpfs:
      return "tmpfs";
    case Target::fuse:
      return "fuse";
  }
  return "?";
}

void PrintTo(Target t, std::ostream* os) { *os << name_of(t); }

// The source: plain bytes, bytes with holes between them, or bytes then
// a hole to its end.
enum class Source { plain, sparse, trailing_hole };
// The destination before the copy.
enum class Old { none, shorter, same_length, longer, reserved };

const char* name_of(Source s) {
  switch (s) {
    case Source::plain:
      return "plain source";
    case Source::sparse:
      return "sparse source";
    case Source::trailing_hole:
      return "source ending in a hole";
  }
  return "?";
}

const char* name_of(Old o) {
  switch (o) {
    case Old::none:
      return "new destination";
    case Old::shorter:
      return "shorter destination";
    case Old::same_length:
      return "destination of the same length";
    case Old::longer:
      return "longer destination";
    case Old::reserved:
      return "shorter destination with blocks reserved past its end";
  }
  return "?";
}

// Small, and of lengths that end inside a block, so that a cut to the
// length or a last partial block shows.
constexpr off_t plain_size = 300001;
constexpr off_t sparse_size = MiB + 4321;
const std::vector<Extent> sparse_data = {
    {0, 50000}, {400000, 60000}, {1000000, static_cast<std::size_t>(sparse_size - 1000000)}};
constexpr off_t trailing_size = MiB;
const std::vector<Extent> trailing_data = {{0, 200001}};
constexpr off_t reserved_past_end = MiB;

// The source as each shape makes it.
void make_source(Source shape, const fs::path& file) {
  switch (shape) {
    case Source::plain:
      return write_file(file, text_bytes(plain_size, 1));
    case Source::sparse:
      return write_sparse(file, sparse_size, sparse_data, 2);
    case Source::trailing_hole:
      return write_sparse(file, trailing_size, trailing_data, 3);
  }
}

// The old destination, for a source of `size` bytes. False when the
// filesystem refuses what the shape needs.
bool make_old(Old shape, const fs::path& file, off_t size) {
  const auto bytes = [](off_t n) { return pattern_bytes(static_cast<std::size_t>(n), 7); };
  switch (shape) {
    case Old::none:
      return true;
    case Old::shorter:
      write_file(file, bytes(size / 3));
      return true;
    case Old::same_length:
      write_file(file, bytes(size));
      return true;
    case Old::longer:
      write_file(file, bytes(3 * size));
      return true;
    case Old::reserved:
      write_file(file, bytes(size / 3));
      return reserve_past_end(file, reserved_past_end);
  }
  return false;
}

class CostTest : public CostFixture, public ::testing::WithParamInterface<Target> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    switch (GetParam()) {
      case Target::ext4:
        use_shared(FsKind::ext4);
        break;
      case Target::xfs:
        use_shared(FsKind::xfs);
        break;
      case Target::xfs_noreflink:
        use_shared(FsKind::xfs_noreflink);
        break;
      case Target::btrfs:
        use_shared(FsKind::btrfs);
        break;
      case Target::btrfs_zstd:
        use_shared(FsKind::btrfs_zstd);
        break;
      case Target::btrfs_nearly_full:
        use_own(FsKind::btrfs, 256 * MiB);
        if (IsSkipped()) return;
        // Room for the copies and the old files, and little more.
        ASSERT_TRUE(fill(*fs_, 12 * MiB)) << "cannot fill the Btrfs";
        break;
      case Target::tmpfs:
        use_shared(FsKind::tmpfs);
        break;
      case Target::fuse:
        if (const std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;
        use_shared(FsKind::ext4);
        if (IsSkipped()) return;
        fs::create_directories(on("backing"));
        fs::create_directories(path("mnt"));
        fuse_ = std::make_unique<FuseMount>(on("backing"), path("mnt"), std::vector<std::string>{});
        ASSERT_EQ(fuse_->why_not(), "");
        break;
    }
    if (IsSkipped()) return;
    // The count of sectors written is this test's own only while no
    // other suite writes gigabytes beside it.
    hold_the_disk();
  }
};

TEST_P(CostTest, NoShapeCostsMoreThanCp) {
  // A few blocks: the two tools' records fall differently.
  const off_t space_slack = 4 * fs_->block_size();
  const std::int64_t sector_slack = 4 * metadata_unit() / 512;
  const fs::path elsewhere = path("src");
  for (const bool beside : {true, false}) {
    const fs::path src = beside ? seen("src") : elsewhere;
    for (const Source source : {Source::plain, Source::sparse, Source::trailing_hole}) {
      make_source(source, beside ? held("src") : elsewhere);
      if (HasFatalFailure()) return;
      ASSERT_EQ(device_of(src) == device_of(seen(".")), beside)
          << src << " is not on the filesystem the case puts it on";
      const std::string bytes = read_file(src);
      const auto size = static_cast<off_t>(bytes.size());
      for (const Old old :
           {Old::none, Old::shorter, Old::same_length, Old::longer, Old::reserved}) {
        const std::string name = std::string(name_of(source)) + ", " + name_of(old) + ", source " +
                                 (beside ? "beside it" : "on another filesystem");
        SCOPED_TRACE(name);
        // The flusher may write another file's pages meanwhile: the
        // measure is taken again, up to three times, the order changed,
        // until a round shows no more than cp's.
        std::string rounds;
        for (int round = 0; round < 3; ++round) {
          const auto costs = cp_then_dravel(
              src, bytes, [&](const fs::path& dst) { return make_old(old, dst, size); },
              round == 1);
          if (HasFatalFailure()) return;
          ASSERT_TRUE(costs) << "cannot reserve blocks past the end of a file on "
                             << name_of(GetParam());
          const auto& [by_cp, by_dravel] = *costs;
          rounds += "\n  dravel: " + describe(by_dravel) + "\n  cp:     " + describe(by_cp);
          const std::string worse = worse_than_cp(by_dravel, by_cp, space_slack, sector_slack);
          if (worse.empty()) break;
          rounds += "\n  worse:" + worse;
          if (round == 2) ADD_FAILURE() << "dravel costs more than cp, in each round:" << rounds;
        }
        RecordProperty(property_key(name), rounds);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Filesystems, CostTest,
                         ::testing::Values(Target::ext4, Target::xfs, Target::xfs_noreflink,
                                           Target::btrfs, Target::btrfs_zstd,
                                           Target::btrfs_nearly_full, Target::tmpfs, Target::fuse),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// ---------------------------------------------------------------------------
// Costs that showed on their own, each with the figures it needs.

// Blocks another tool reserved past DST's end (fallocate -n) are given
// back before the copy: cp's truncation frees them, and a copy written
// into them keeps what it does not use, or, on a Btrfs that compresses,
// is written uncompressed.
struct Reserved {
  FsKind kind;
  off_t reserved;
};

void PrintTo(const Reserved& r, std::ostream* os) {
  *os << name_of(r.kind) << ", " << r.reserved / MiB << " MiB reserved";
}

class ReservedPastEndTest : public CostFixture, public ::testing::WithParamInterface<Reserved> {};

std::string mb(off_t bytes) {
  std::ostringstream s;
  s.precision(3);
  s << std::fixed << static_cast<double>(bytes) / 1e6 << " MB";
  return s.str();
}

TEST_P(ReservedPastEndTest, IsGivenBackAsCpGivesItBack) {
  const Reserved& c = GetParam();
  LoopFs& tmpfs = SharedFs::get(FsKind::tmpfs);
  if (!tmpfs.ok()) GTEST_SKIP() << "tmpfs: " << tmpfs.why_not();
  use_shared(c.kind);
  if (IsSkipped()) return;
  const fs::path src = tmpfs.root() / ("reserved-src-" + std::to_string(::getpid()));
  const std::string bytes = pattern_bytes(5000000, 3);
  write_file(src, bytes);
  ASSERT_NE(device_of(src), device_of(on(".")));
  off_t before[2] = {};
  int made = 0;
  const auto costs = cp_then_dravel(src, bytes, [&](const fs::path& dst) {
    before[made++] = used_bytes(*fs_);
    write_file(dst, pattern_bytes(100000, 4));
    return reserve_past_end(dst, c.reserved);
  });
  fs::remove(src);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(costs) << "cannot reserve blocks past the end of a file";
  const auto& [by_cp, by_dravel] = *costs;
  // Used afterwards, over what was used before the old destination was
  // made.
  const off_t cps = by_cp.used_after - before[0];
  const off_t dravels = by_dravel.used_after - before[1];
  RecordProperty("used_after_by_dravel", mb(dravels));
  RecordProperty("used_after_by_cp", mb(cps));
  EXPECT_LE(dravels, cps + 64 * KiB)
      << "used after dravel's copy " << mb(dravels) << ", after cp's " << mb(cps);
}

INSTANTIATE_TEST_SUITE_P(Btrfs, ReservedPastEndTest,
                         ::testing::Values(Reserved{FsKind::btrfs, 100 * MiB},
                                           Reserved{FsKind::btrfs_zstd, 8 * MiB}),
                         [](const auto& info) {
                           return std::string(name_of(info.param.kind)) + "_" +
                                  std::to_string(info.param.reserved / MiB) + "MiB";
                         });

// A clone over a longer destination on XFS: cutting it to the source's
// length first zeroes the tail of the last block kept and writes that
// block back before the clone, where cp's truncation to 0 writes nothing.
class CloneCostTest : public CostFixture {};

TEST_F(CloneCostTest, OverALongerXfsDestinationWritesNoMoreThanCp) {
  use_shared(FsKind::xfs);
  if (IsSkipped()) return;
  hold_the_disk();
  const std::string bytes = pattern_bytes(1000000, 5);
  write_file(on("src"), bytes);
  // The flusher may write another file's pages meanwhile: up to three
  // rounds, until one shows no more than cp's.
  std::string rounds;
  for (int round = 0; round < 3; ++round) {
    const auto costs = cp_then_dravel(on("src"), bytes, [&](const fs::path& dst) {
      write_file(dst, pattern_bytes(5000000, 6));
      return true;
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(costs);
    const auto& [by_cp, by_dravel] = *costs;
    rounds += "\n  dravel: " + describe(by_dravel) + "\n  cp:     " + describe(by_cp);
    if (by_dravel.at_return <= by_cp.at_return && by_dravel.after_sync <= by_cp.after_sync) break;
    if (round == 2) ADD_FAILURE() << "more sectors written than cp's, in each round:" << rounds;
  }
  RecordProperty("rounds", rounds);
}

// A sparse copy that cannot give DST the source's length ahead (the
// file-size limit) writes each range past DST's end, and XFS reserves
// blocks ahead of each; a copy that then fails, at the limit or for want
// of room, must leave none of them past DST's end, even where the punch
// that would give them back is refused.
struct Stopped {
  const char* name;
  bool unprivileged;
  bool injected;
  const char* error;
};

void PrintTo(const Stopped& s, std::ostream* os) { *os << s.name; }

class StoppedSparseCopyTest : public CostFixture, public ::testing::WithParamInterface<Stopped> {};

TEST_P(StoppedSparseCopyTest, LeavesNoBlocksPastTheEnd) {
  const Stopped& c = GetParam();
  if (c.unprivileged) SKIP_UNLESS_UNPRIVILEGED_RUNS();
  if (c.injected && !strace_works()) GTEST_SKIP() << why_strace_cannot();
  use_shared(FsKind::xfs_noreflink);
  if (IsSkipped()) return;
  // nobody must reach the directory (the mount point's own is closed to
  // others) and write in it.
  fs::permissions(fs_->root().parent_path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(on_, fs::perms::all);
  make_sparse(on("src"), 3312653,
              {{0, 515252}, {642771, 504109}, {1434358, 580874}, {2438128, 361883}});
  ::chmod(on("src").c_str(), 0644);
  const std::string old = pattern_bytes(4098, 8);
  write_file(on("dst"), old, 0666);
  const std::string source = read_file(on("src"));
  fs_->sync();

  std::vector<std::string> wrapper;
  if (c.injected) {
    // Room runs out on a write past the old bytes: the third, or the
    // second in-kernel copy of a range, whichever way the bytes go.
    wrapper =
        strace_with({sys::write("error=ENOSPC:when=3"), sys::copy_file_range("error=ENOSPC:when=2"),
                     sys::fallocate("error=EOPNOTSUPP")},
                    {on("dst")}, Fired::maybe);
  }
  const Outcome r = dravel_on({.args = {"src", "dst"},
                               .wrapper = wrapper,
                               .unprivileged = c.unprivileged,
                               .file_size_limit = 3235 * 1024});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress("src", "dst"));
  EXPECT_EQ(r.err, std::string("panic: write dst: ") + c.error + "\n");
  EXPECT_TRUE(read_file(on("src")) == source) << "the source changed";
  EXPECT_EQ(wrong_after_failure(read_file(on("dst")), source, old), "");
  fs_->sync();
  const off_t block = fs_->block_size();
  const off_t end = (static_cast<off_t>(fs::file_size(on("dst"))) + block - 1) / block * block;
  const off_t past = bytes_mapped_from(on("dst"), end);
  RecordProperty("length_left", std::to_string(fs::file_size(on("dst"))));
  RecordProperty("bytes_mapped_past_the_end", std::to_string(past));
  EXPECT_EQ(past, 0) << "bytes of extents past the end of the last block, at " << end;
  expect_no_blocks_past_end(*fs_, on("dst"));
}

INSTANTIATE_TEST_SUITE_P(XfsWithoutReflink, StoppedSparseCopyTest,
                         ::testing::Values(Stopped{"at_the_file_size_limit", true, false,
                                                   "file too large"},
                                           Stopped{"out_of_room_with_the_punch_refused", false,
                                                   true, "no space left on device"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A source written and at once made longer (ftruncate) keeps the blocks
// XFS preallocated past its written end, unwritten, inside its length;
// once read through, its pages show them as data. Copied on the same XFS,
// they are zeros: cp leaves them holes, and so must dravel.
struct Preallocated {
  FsKind kind;
  bool old_destination;
};

void PrintTo(const Preallocated& p, std::ostream* os) {
  *os << name_of(p.kind) << (p.old_destination ? ", over an old destination" : ", new");
}

class PreallocatedSourceTest : public CostFixture,
                               public ::testing::WithParamInterface<Preallocated> {};

TEST_P(PreallocatedSourceTest, CopiesNoMoreBlocksThanCp) {
  const Preallocated& c = GetParam();
  use_shared(c.kind);
  if (IsSkipped()) return;
  {
    const int fd = ::open(on("src").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string piece = pattern_bytes(static_cast<std::size_t>(MiB), 9);
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    ASSERT_EQ(::ftruncate(fd, 16 * MiB), 0);
    ASSERT_EQ(::close(fd), 0);
  }
  fs_->sync();
  if (held_bytes(on("src")) <= 9 * MiB)
    GTEST_SKIP() << "XFS preallocated nothing past the written end here: the source holds "
                 << kib(held_bytes(on("src")));
  const std::string bytes = read_file(on("src"));
  const auto costs = cp_then_dravel(on("src"), bytes, [&](const fs::path& dst) {
    if (c.old_destination) write_file(dst, pattern_bytes(5000000, 10));
    return true;
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(costs);
  const auto& [by_cp, by_dravel] = *costs;
  RecordProperty("dravel", describe(by_dravel));
  RecordProperty("cp", describe(by_cp));
  const off_t slack = 4 * fs_->block_size();
  EXPECT_LE(by_dravel.held, by_cp.held + slack)
      << "dravel: " << describe(by_dravel) << "\ncp:     " << describe(by_cp);
  EXPECT_LE(by_dravel.space, by_cp.space + slack)
      << "dravel: " << describe(by_dravel) << "\ncp:     " << describe(by_cp);
}

INSTANTIATE_TEST_SUITE_P(Xfs, PreallocatedSourceTest,
                         ::testing::Values(Preallocated{FsKind::xfs_noreflink, false},
                                           Preallocated{FsKind::xfs_noreflink, true},
                                           Preallocated{FsKind::xfs, true}),
                         [](const auto& info) {
                           return std::string(name_of(info.param.kind)) +
                                  (info.param.old_destination ? "_over_an_old_one" : "_new");
                         });

}  // namespace
}  // namespace dravel_test
