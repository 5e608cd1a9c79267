// Files past 4 GiB: offsets and lengths that a 32-bit size_t or long
// cannot hold. On a 64-bit processor these are ordinary copies; on a 32-bit
// one (armhf, i386) they catch a length or offset narrowed on the way to
// the kernel: data past 4 GiB in a sparse file, and a data range longer
// than 4 GiB, which the copy asks for as one range.

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"

namespace dravel_test {
namespace {

constexpr off_t GiB = off_t{1} << 30;

struct Range {
  off_t begin;
  off_t end;
};

// Where `fd` has data, as SEEK_DATA and SEEK_HOLE say.
std::vector<Range> data_ranges(int fd, off_t size) {
  std::vector<Range> ranges;
  off_t pos = 0;
  while (pos < size) {
    const off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0) break;  // ENXIO: only a hole is left
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      ADD_FAILURE() << "SEEK_HOLE: " << std::strerror(errno);
      return {{0, size}};
    }
    ranges.push_back({data, hole});
    pos = hole;
  }
  return ranges;
}

// Whether two files hold the same bytes. Outside the data of both, both
// read as zeros, so only where either has data is read and compared: a
// sparse file of gigabytes compares in the time of its data.
::testing::AssertionResult same_bytes(const fs::path& a, const fs::path& b) {
  const int fa = ::open(a.c_str(), O_RDONLY);
  const int fb = ::open(b.c_str(), O_RDONLY);
  struct Closer {
    int a, b;
    ~Closer() {
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
    }
  } closer{fa, fb};
  if (fa < 0 || fb < 0) return ::testing::AssertionFailure() << "cannot open " << a << " or " << b;
  const off_t size = ::lseek(fa, 0, SEEK_END);
  const off_t size_b = ::lseek(fb, 0, SEEK_END);
  if (size != size_b)
    return ::testing::AssertionFailure() << "sizes differ: " << size << " and " << size_b;
  std::vector<Range> ranges = data_ranges(fa, size);
  const std::vector<Range> more = data_ranges(fb, size);
  ranges.insert(ranges.end(), more.begin(), more.end());
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& x, const Range& y) { return x.begin < y.begin; });
  std::string chunk_a(std::size_t{4} << 20, '\0');
  std::string chunk_b(chunk_a.size(), '\0');
  off_t done = 0;  // everything before this has been compared
  for (const Range& r : ranges) {
    for (off_t at = std::max(r.begin, done); at < r.end;) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(r.end - at, chunk_a.size()));
      const ssize_t na = ::pread(fa, chunk_a.data(), want, at);
      const ssize_t nb = ::pread(fb, chunk_b.data(), want, at);
      if (na <= 0 || na != nb)
        return ::testing::AssertionFailure()
               << "reads at " << at << " gave " << na << " and " << nb;
      if (std::memcmp(chunk_a.data(), chunk_b.data(), static_cast<std::size_t>(na)) != 0)
        return ::testing::AssertionFailure() << "bytes differ in the " << na << " at " << at;
      at += na;
      done = at;
    }
  }
  return ::testing::AssertionSuccess();
}

class LargeTest : public DravelTest {
 protected:
  // Skips, saying so, where the test's directory has less room than
  // `bytes`.
  bool room_for(off_t bytes) {
    struct statvfs vfs = {};
    if (::statvfs(dir_.c_str(), &vfs) < 0) {
      ADD_FAILURE() << "statvfs " << dir_ << ": " << std::strerror(errno);
      return false;
    }
    const auto free = static_cast<off_t>(vfs.f_bavail) * static_cast<off_t>(vfs.f_frsize);
    if (free >= bytes) return true;
    skip_reason_ = "needs " + std::to_string(bytes >> 20) + " MiB free in " + dir_.string() +
                   ", has " + std::to_string(free >> 20) + " MiB";
    return false;
  }
  std::string skip_reason_;
};

TEST_F(LargeTest, DataPast4GiBInASparseFile) {
  if (!room_for(64 * MiB)) GTEST_SKIP() << skip_reason_;
  // Data across the 4 GiB mark, past it, and at the very end of a file
  // that ends past 6 GiB on no block boundary.
  const off_t size = 6 * GiB + 4097;
  make_sparse(path("src"), size,
              {{4 * GiB - 4096, 8192}, {5 * GiB + 12288, 65536}, {size - 3000, 3000}});
  const Outcome r = dravel({path("src").string(), path("dst").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(path("src").string(), path("dst").string()) + "done.\n");
  EXPECT_TRUE(same_bytes(path("src"), path("dst")));
  // The holes stay holes.
  EXPECT_LT(blocks_of(path("dst")), 4 * MiB / 512);
}

TEST_F(LargeTest, DataRangeLongerThan4GiB) {
  // A hole first, so that the copy goes by data ranges, then one range of
  // written data 1 MiB longer than 4 GiB: a length cut to 32 bits would be
  // 1 MiB. Each MiB starts with its own number, so a shifted or repeated
  // block cannot compare equal; pattern bytes cover the start, the 4 GiB
  // mark of the range and of the file, and the end.
  const off_t hole = MiB;
  const off_t size = hole + 4 * GiB + MiB;
  hold_the_disk();
  if (!room_for(2 * size + 256 * MiB)) GTEST_SKIP() << skip_reason_;
  {
    const int fd = ::open(path("src").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(static_cast<std::size_t>(MiB), '\0');
    for (off_t at = hole; at < size; at += MiB) {
      const auto number = static_cast<std::uint64_t>(at / MiB);
      std::memcpy(block.data(), &number, sizeof number);
      ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), static_cast<ssize_t>(block.size()))
          << "at " << at << ": " << std::strerror(errno);
    }
    unsigned seed = 20;
    for (const off_t at : {hole, hole + 4 * GiB - 4096, 4 * GiB - 4096, size - 8192}) {
      const std::string data = pattern_bytes(8192, seed++);
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    }
    ASSERT_EQ(::close(fd), 0);
  }
  // What the case is for: one data range, after a hole.
  const int fd = ::open(path("src").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::vector<Range> ranges = data_ranges(fd, size);
  ::close(fd);
  ASSERT_EQ(ranges.size(), 1U);
  ASSERT_EQ(ranges[0].begin, hole);
  ASSERT_EQ(ranges[0].end, size);
  ASSERT_LT(blocks_of(path("src")), size / 512) << "no hole counted in the source's blocks";
  const Outcome r = dravel({path("src").string(), path("dst").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(path("src").string(), path("dst").string()) + "done.\n");
  EXPECT_TRUE(same_bytes(path("src"), path("dst")));
}

}  // namespace
}  // namespace dravel_test
