// The copy from and onto file systems other than the kernel's own disk
// ones, as users meet them: bindfs and fuse-overlayfs views, NTFS through
// ntfs-3g, gocryptfs, and squashfs and compressed erofs images. Each has a
// way with files that ext4 never shows: holes it does not report (SEEK_DATA
// finds data from the first byte to the last), a punch it refuses, a file
// of a lower layer copied up when it is opened for writing, data reported
// in pieces of 128 KiB. Whatever the file system does, dravel must do no
// worse than `cp SRC REF && chmod 0755 REF` from the same old state: the
// same bytes, length and mode, status 0, and no more blocks held. Every
// test skips, saying why, where the file system cannot be made here.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fusefs.hpp"
#include "harness.hpp"
#include "loopfs.hpp"

namespace dravel_test {
namespace {

// Where the file system under test stands in the copy.
enum class Role { source, destination };

// The destination before the copy: missing, or old bytes shorter than,
// as long as, or longer than the source.
enum class Old { none, shorter, equal, longer };

const char* name_of(Role role) { return role == Role::source ? "from" : "onto"; }

const char* name_of(Old old) {
  switch (old) {
    case Old::none:
      return "new";
    case Old::shorter:
      return "over_shorter";
    case Old::equal:
      return "over_equal";
    case Old::longer:
      return "over_longer";
  }
  return "?";
}

struct Shape {
  const char* name;
  off_t size;
  std::vector<Extent> data;
};

// A little data inside a hole (the example users reported), data then a
// hole to the end (the length must come from the hole), and only a hole.
const Shape hole_then_data{"hole_then_data", 2 * MiB, {{640 * KiB, 64 * 1024}}};
const Shape trailing_hole{"trailing_hole", 3 * MiB, {{0, 300000}}};
const Shape all_hole{"all_hole", 3 * MiB, {}};

struct Case {
  OtherKind kind;
  Role role;
  const Shape* shape;
  Old old;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << name_of(c.kind) << " " << name_of(c.role) << " " << c.shape->name << " " << name_of(c.old);
}

std::string case_name(const Case& c) {
  return std::string(name_of(c.role)) + "_" + name_of(c.kind) + "_" + c.shape->name + "_" +
         name_of(c.old);
}

off_t old_size(const Case& c) {
  switch (c.old) {
    case Old::none:
      return -1;
    case Old::shorter:
      return c.shape->size / 3;
    case Old::equal:
      return c.shape->size;
    case Old::longer:
      return c.shape->size + MiB + 123;
  }
  return -1;
}

// Bytes of the blocks of `unit` bytes that the shape's data touches.
off_t data_block_bytes(const Shape& shape, off_t unit) {
  off_t bytes = 0;
  for (const Extent& e : shape.data) {
    const off_t first = e.offset / unit;
    const off_t end = (e.offset + static_cast<off_t>(e.length) + unit - 1) / unit;
    bytes += (end - first) * unit;
  }
  return bytes;
}

// The ranges a file reports as data, added up: from the first byte to the
// last where the file system does not report holes. -1 when it refuses.
off_t reported_data(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st = {};
  ::fstat(fd, &st);
  off_t total = 0;
  for (off_t at = 0; at < st.st_size;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) total = -1;
      break;
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole <= data) {
      total = -1;
      break;
    }
    total += std::min(hole, st.st_size) - data;
    at = hole;
  }
  ::close(fd);
  return total;
}

// errno of a punched hole over the first MiB of a file, 0 when it worked.
int punch_error(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, MiB);
  const int err = rc < 0 ? errno : 0;
  ::close(fd);
  return err;
}

// `cp SRC REF && chmod 0755 REF`, as a user would compare: cp's status.
int cp_then_chmod(const fs::path& src, const fs::path& ref) {
  const int status = run_quietly({"cp", "--", src.string(), ref.string()});
  if (status == 0) ::chmod(ref.c_str(), 0755);
  return status;
}

class OtherFsTest : public DravelTest, public ::testing::WithParamInterface<Case> {};

// Copies with dravel and with cp from the same old state, and compares.
TEST_P(OtherFsTest, DoesNoWorseThanCp) {
  const Case& c = GetParam();
  const Shape& shape = *c.shape;
  const bool onto = c.role == Role::destination;
  const off_t old = old_size(c);
  const std::string old_bytes = old >= 0 ? pattern_bytes(static_cast<std::size_t>(old), 21) : "";
  // The file system's files: the source, or the two old destinations.
  const auto content = [&](const fs::path& dir) {
    if (!onto) {
      make_sparse(dir / "src", shape.size, shape.data);
    } else if (old >= 0) {
      write_file(dir / "dst", old_bytes);
      write_file(dir / "ref", old_bytes);
    }
  };
  OtherFs other(c.kind, content);
  if (!other.why_not().empty()) GTEST_SKIP() << name_of(c.kind) << ": " << other.why_not();
  if (HasFatalFailure()) return;

  const fs::path src = onto ? path("src") : other.root() / "src";
  const fs::path dst = onto ? other.root() / "dst" : path("dst");
  const fs::path ref = onto ? other.root() / "ref" : path("ref");
  if (onto) {
    make_sparse(src, shape.size, shape.data);
  } else if (old >= 0) {
    write_file(dst, old_bytes);
    write_file(ref, old_bytes);
  }
  if (HasFatalFailure()) return;

  const Outcome r = dravel({src.string(), dst.string()});
  const int cp_status = cp_then_chmod(src, ref);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(src.string(), dst.string()) + "done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(cp_status, 0) << "cp failed where dravel is expected to work";
  ASSERT_TRUE(fs::exists(dst));
  EXPECT_EQ(fs::file_size(dst), static_cast<std::uintmax_t>(shape.size));
  EXPECT_TRUE(same_bytes(dst, src));
  EXPECT_EQ(mode_of(dst), keeps_modes(c.kind) ? 0755U : mode_of(ref));
  // Blocks counted once both files are written out, not while the file
  // system beneath still holds some for a while.
  ASSERT_TRUE(other.remount()) << other.why_not();
  // cp leaves the source's holes as holes; where it does not (a file system
  // that stores zeros), the blocks the data touches are the least any copy
  // can hold. One block more is layout, not a hole filled: gocryptfs over
  // ext4 ends up with its last block in one or two blocks beneath, as the
  // writes and cuts fall.
  struct stat dst_st = {};
  ASSERT_EQ(::stat(dst.c_str(), &dst_st), 0);
  const off_t most =
      std::max<off_t>(blocks_of(ref) * 512, data_block_bytes(shape, dst_st.st_blksize)) +
      dst_st.st_blksize;
  EXPECT_LE(dst_st.st_blocks * 512, most)
      << "dravel's copy holds more blocks than cp's (" << blocks_of(ref) * 512 << " bytes)";
  if (c.kind == OtherKind::fuse_overlayfs && onto && old >= 0) {
    // Replacing a file of the lower layer copies it up: the new bytes go
    // to the upper layer, and the lower file stays as it was.
    EXPECT_TRUE(read_file(other.below() / "dst") == old_bytes) << "the lower layer changed";
  }
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  // Onto: holes over old bytes where no punch is taken (bindfs, NTFS,
  // gocryptfs), and a file of an overlay's lower layer replaced.
  for (OtherKind kind :
       {OtherKind::bindfs, OtherKind::ntfs3g, OtherKind::gocryptfs, OtherKind::fuse_overlayfs}) {
    for (const Shape* shape : {&hole_then_data, &trailing_hole, &all_hole}) {
      for (Old old : {Old::none, Old::shorter, Old::equal, Old::longer})
        cases.push_back({kind, Role::destination, shape, old});
    }
  }
  // From: sparse sources whose holes the file system does not report.
  for (OtherKind kind : {OtherKind::bindfs, OtherKind::ntfs3g, OtherKind::fuse_overlayfs,
                         OtherKind::squashfs, OtherKind::erofs_lz4}) {
    for (const Shape* shape : {&hole_then_data, &trailing_hole}) {
      for (Old old : {Old::none, Old::longer}) cases.push_back({kind, Role::source, shape, old});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, OtherFsTest, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return case_name(info.param); });

// What the cases above rely on each file system to do, checked here: a
// file system that no longer does it (a newer release that reports holes,
// or takes a punch) makes its cases pass without the fault they are for,
// and this says so.
bool relies_on_unreported_holes(OtherKind kind) { return kind != OtherKind::gocryptfs; }

bool relies_on_refused_punch(OtherKind kind) {
  return kind == OtherKind::bindfs || kind == OtherKind::ntfs3g || kind == OtherKind::gocryptfs;
}

class OtherFsProbe : public DravelTest, public ::testing::WithParamInterface<OtherKind> {};

TEST_P(OtherFsProbe, ShowsWhatTheCasesRelyOn) {
  const OtherKind kind = GetParam();
  const auto content = [&](const fs::path& dir) {
    make_sparse(dir / "sparse", hole_then_data.size, hole_then_data.data);
  };
  const OtherFs other(kind, content);
  if (!other.why_not().empty()) GTEST_SKIP() << name_of(kind) << ": " << other.why_not();
  const fs::path sparse = other.root() / "sparse";
  struct stat st = {};
  ASSERT_EQ(::stat(sparse.c_str(), &st), 0);
  struct stat parent = {};
  ASSERT_EQ(::stat(other.root().parent_path().c_str(), &parent), 0);
  ASSERT_NE(st.st_dev, parent.st_dev) << "nothing mounted";
  std::string written(static_cast<std::size_t>(hole_then_data.size), '\0');
  written.replace(640 * 1024, 64 * 1024, pattern_bytes(64 * 1024, 10));
  ASSERT_TRUE(read_file(sparse) == written) << "the file system does not give the bytes written";

  const off_t reported = reported_data(sparse);
  const int punch = writable(kind) ? punch_error(sparse) : EROFS;
  std::ostringstream seen;
  seen << name_of(kind) << ": " << st.st_size << " bytes holding " << st.st_blocks * 512
       << " in blocks, " << reported << " reported as data, a punch gives "
       << (punch == 0 ? "success" : std::strerror(punch));
  RecordProperty("seen", seen.str());
  if (relies_on_unreported_holes(kind) && !(st.st_blocks * 512 < st.st_size && reported > 64 * KiB))
    GTEST_SKIP() << seen.str() << ": its holes are reported, and the cases from it show nothing";
  if (relies_on_refused_punch(kind) && punch == 0)
    GTEST_SKIP() << seen.str() << ": it takes a punch, and the cases onto it show nothing";
  if (relies_on_refused_punch(kind)) {
    EXPECT_EQ(punch, EOPNOTSUPP) << seen.str();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OtherFsProbe,
                         ::testing::Values(OtherKind::bindfs, OtherKind::ntfs3g,
                                           OtherKind::gocryptfs, OtherKind::fuse_overlayfs,
                                           OtherKind::squashfs, OtherKind::erofs_lz4),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace dravel_test
