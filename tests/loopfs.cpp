/*
 * Builds throwaway file systems and offers helpers that fill them, compare files and count the
 * blocks and sectors used. Constructing a LoopFs runs make(), which goes from a private directory
 * through an image, mkfs and a loop device to mount(); a tmpfs goes straight from the directory to
 * mount(). A step that fails leaves its reason in why_not_ and the constructor undoes the rest, so
 * callers check ok() first. SharedFs keeps a LoopFs per kind in one process-wide map until
 * release_all() empties it. Pattern files are written and compared in pieces of 1 MiB, whatever
 * their length.
 */
#include "loopfs.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

namespace dravel_test {

namespace {

// Runs a command with its output thrown away: its exit status, or -1 with
// errno set when it could not be started (ENOENT: not installed).
int quiet(const std::vector<std::string>& words) {
  // The pointers borrow from `words`, which has to stay unchanged until the spawn returns; the
  // null pointer ends the list.
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    // posix_spawnp() returns its error instead of setting errno, so it is copied there for the
    // caller.
    errno = err;
    return -1;
  }
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave the child unreaped and status at
  // 0, which reads as success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A command killed by a signal has no exit status; 128 makes make() report it as failed rather
  // than as not installed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The force flags (-F, -f) keep mkfs from refusing or asking, since its stdin is /dev/null. Both
// Btrfs kinds are made alike because compression is a mount option. The empty list for tmpfs must
// not reach quiet(), and make() returns before that.
std::vector<std::string> mkfs_command(FsKind kind, const fs::path& image) {
  switch (kind) {
    case FsKind::ext4:
      return {"mkfs.ext4", "-q", "-F", "-b", "4096", image.string()};
    case FsKind::ext4_1k:
      return {"mkfs.ext4", "-q", "-F", "-b", "1024", image.string()};
    case FsKind::xfs:
      return {"mkfs.xfs", "-q", "-f", "-m", "reflink=1", image.string()};
    case FsKind::xfs_1k:
      return {"mkfs.xfs", "-q", "-f", "-b", "size=1024", "-m", "reflink=1", image.string()};
    case FsKind::xfs_noreflink:
      return {"mkfs.xfs", "-q", "-f", "-m", "reflink=0", image.string()};
    case FsKind::btrfs:
    case FsKind::btrfs_zstd:
      return {"mkfs.btrfs", "-q", "-f", image.string()};
    case FsKind::tmpfs:
      break;
  }
  return {};
}

// The type mount(2) takes, and the options it is mounted with.
const char* type_of(FsKind kind) {
  // The variants are names of these tests, unknown to the kernel, so they map to the real type.
  // The default serves kinds whose name_of() is already that type; a new variant needs a case of
  // its own.
  switch (kind) {
    case FsKind::xfs_1k:
    case FsKind::xfs_noreflink:
      return "xfs";
    case FsKind::ext4_1k:
      return "ext4";
    case FsKind::btrfs_zstd:
      return "btrfs";
    default:
      return name_of(kind);
  }
}

const char* options_of(FsKind kind) {
  return kind == FsKind::btrfs_zstd ? "compress=zstd" : nullptr;
}

off_t shared_size(FsKind kind) {
  // XFS refuses to be made smaller than 300 MiB. The images are sparse:
  // only what is written takes room.
  const bool xfs = kind == FsKind::xfs || kind == FsKind::xfs_1k || kind == FsKind::xfs_noreflink;
  return xfs ? 320 << 20 : 256 << 20;
}

// Binds the image to the loop device, to be let go once unused.
bool attach_image(int loop_fd, int image_fd) {
  // Zeroed fields mean offset 0 and no size limit, so the device covers the whole image.
  loop_config config = {};
  config.fd = static_cast<__u32>(image_fd);
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  if (::ioctl(loop_fd, LOOP_CONFIGURE, &config) == 0) return true;
  // Kernels before 5.8 take it in two steps.
  if (errno != EINVAL && errno != ENOTTY) return false;
  if (::ioctl(loop_fd, LOOP_SET_FD, image_fd) < 0) return false;
  if (::ioctl(loop_fd, LOOP_SET_STATUS64, &config.info) == 0) return true;
  // The image is bound by now but lacks the autoclear flag, so it is unbound again. That call may
  // change errno, which make() puts into its message.
  const int saved = errno;
  ::ioctl(loop_fd, LOOP_CLR_FD, 0);
  errno = saved;
  return false;
}

}  // namespace

// type_of() passes the plain names on to mount(2), so "ext4", "xfs", "btrfs" and "tmpfs" have to
// stay the kernel's own spellings.
const char* name_of(FsKind kind) {
  switch (kind) {
    case FsKind::ext4:
      return "ext4";
    case FsKind::xfs:
      return "xfs";
    case FsKind::btrfs:
      return "btrfs";
    case FsKind::tmpfs:
      return "tmpfs";
    case FsKind::xfs_1k:
      return "xfs_1k";
    case FsKind::btrfs_zstd:
      return "btrfs_zstd";
    case FsKind::xfs_noreflink:
      return "xfs_noreflink";
    case FsKind::ext4_1k:
      return "ext4_1k";
  }
  return "?";
}

LoopFs::LoopFs(FsKind kind, off_t size) : kind_(kind), size_(size) {
  if (!make()) release();
}

bool LoopFs::make() {
  if (::geteuid() != 0) {
    why_not_ = "mounting a file system needs root";
    return false;
  }
  sweep_leftovers();
  std::string name = temp_name("dravel-fs");
  if (::mkdtemp(name.data()) == nullptr) {
    why_not_ = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  // mkdtemp() has filled in the template in place. Setting base_ only after it succeeded means
  // release() removes no directory that this object did not make.
  base_ = name;
  mnt_ = base_ / "mnt";
  image_ = base_ / "image";
  fs::create_directory(mnt_);
  if (kind_ == FsKind::tmpfs) return mount();

  // O_EXCL insists on a new file, and ftruncate() gives it its length without writing data. The
  // descriptor stays open through mkfs and is then handed to the loop device.
  const int image_fd = ::open(image_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (image_fd < 0 || ::ftruncate(image_fd, size_) < 0) {
    why_not_ = std::string("cannot make the image: ") + std::strerror(errno);
    if (image_fd >= 0) ::close(image_fd);
    return false;
  }
  const std::vector<std::string> mkfs = mkfs_command(kind_, image_);
  if (const int status = quiet(mkfs); status != 0) {
    why_not_ = mkfs[0] + (status < 0 ? " is not installed" : " failed");
    ::close(image_fd);
    return false;
  }
  // The loop device clears itself when the last user goes (this handle,
  // then the mount), so that even a test process killed while mounted
  // leaves no device behind once the mount is gone.
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    why_not_ = std::string("no loop devices: /dev/loop-control: ") + std::strerror(errno);
    ::close(image_fd);
    return false;
  }
  // Other processes may take the same free device between the two calls.
  for (int attempt = 0; attempt < 20 && loop_fd_ < 0; ++attempt) {
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    // Without a free number there is nothing to try, so the loop ends; a device that cannot be
    // opened or bound costs just one of the 20 attempts.
    if (n < 0) break;
    const std::string device = "/dev/loop" + std::to_string(n);
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    if (attach_image(fd, image_fd)) {
      // This handle stays open until release(). During remount() nothing is mounted for a moment,
      // and without the handle the device would clear itself there.
      loop_fd_ = fd;
      loop_device_ = device;
    } else {
      ::close(fd);
    }
  }
  // Saved before the closes, which may overwrite it. Closing the image is fine once it is bound,
  // as the loop device holds its own reference.
  const int saved = errno;
  ::close(control);
  ::close(image_fd);
  if (loop_fd_ < 0) {
    why_not_ = std::string("cannot set up a loop device: ") + std::strerror(saved);
    return false;
  }
  return mount();
}

LoopFs::~LoopFs() { release(); }

// Undoes make() in reverse: mount, device, directory. Each step checks and then resets its own
// state, so this works after a make() that stopped halfway, and again from the destructor after a
// failed constructor.
void LoopFs::release() {
  // Still busy (a process left in it): detached now, gone when freed.
  if (mounted_ && !unmount() && ::umount2(mnt_.c_str(), MNT_DETACH) == 0) mounted_ = false;
  if (loop_fd_ >= 0) {
    ::ioctl(loop_fd_, LOOP_CLR_FD, 0);
    ::close(loop_fd_);
    loop_fd_ = -1;
  }
  // Never through a mount: that would empty the file system, not remove it.
  if (!base_.empty() && !mounted_) {
    // The destructor comes through here, so remove_all() must report errors by code and not throw.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
    base_.clear();
  }
}

off_t LoopFs::block_size() const {
  struct statvfs st = {};
  if (::statvfs(mnt_.c_str(), &st) < 0) return 4096;
  return static_cast<off_t>(st.f_frsize);
}

void LoopFs::sync() const {
  // syncfs() takes any descriptor on the file system and flushes that one alone, not the whole
  // machine.
  const int fd = ::open(mnt_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// True also when nothing was mounted. EBUSY is retried 50 times, 20 ms apart, about a second in
// all; other errors would not pass by waiting.
bool LoopFs::unmount() {
  if (!mounted_) return true;
  // A file just closed may keep the mount busy for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::umount2(mnt_.c_str(), 0) == 0) {
      mounted_ = false;
      return true;
    }
    if (errno != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A file system that is already mounted is left as it is, whatever `read_only` asks;
// set_read_only() changes one in place.
bool LoopFs::mount(bool read_only) {
  if (mounted_) return true;
  const unsigned long flags = read_only ? MS_RDONLY : 0;
  int rc = 0;
  if (kind_ == FsKind::tmpfs) {
    // Huge pages would give a file 2 MiB blocks where the tests count 4 KiB
    // ones; a kernel without them may refuse the option.
    const std::string options = "size=" + std::to_string(size_);
    rc = ::mount("tmpfs", mnt_.c_str(), "tmpfs", flags, (options + ",huge=never").c_str());
    if (rc < 0 && errno == EINVAL)
      rc = ::mount("tmpfs", mnt_.c_str(), "tmpfs", flags, options.c_str());
  } else {
    // Block size and reflink were fixed by mkfs; what is left to choose here is the type and the
    // compression.
    rc = ::mount(loop_device_.c_str(), mnt_.c_str(), type_of(kind_), flags, options_of(kind_));
  }
  if (rc < 0) {
    why_not_ = std::string("cannot mount ") + name_of(kind_) + ": " + std::strerror(errno);
    return false;
  }
  mounted_ = true;
  return true;
}

// A remount changes the flags of the existing mount, so source and type are not needed. Going
// read-only gives EBUSY while a file is open for writing, hence the same retries as in unmount().
bool LoopFs::set_read_only(bool read_only) {
  const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::mount(nullptr, mnt_.c_str(), nullptr, flags, nullptr) == 0) return true;
    if (errno != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {
// Made on first use. The map holds pointers because a LoopFs cannot be copied, and a reference
// from get() stays good while other kinds are added.
std::map<FsKind, std::unique_ptr<LoopFs>>& shared() {
  static std::map<FsKind, std::unique_ptr<LoopFs>> all;
  return all;
}
}  // namespace

LoopFs& SharedFs::get(FsKind kind) {
  // A LoopFs that failed stays in its slot too, so later tests get the same reason without another
  // try. References end with release_all(); the next get() builds a new one.
  std::unique_ptr<LoopFs>& slot = shared()[kind];
  if (!slot) slot = std::make_unique<LoopFs>(kind, shared_size(kind));
  return *slot;
}

void SharedFs::release_all() { shared().clear(); }

namespace {

::testing::AssertionResult no_blocks_past_end(const LoopFs& fs, const fs::path& file) {
  fs.sync();
  struct stat st = {};
  if (::stat(file.c_str(), &st) < 0) {
    return ::testing::AssertionFailure() << file << ": " << std::strerror(errno);
  }
  const off_t unit = fs.block_size();
  // Rounds up to whole blocks: with a unit of 4096, 4097 bytes may hold 8192. st_blocks counts
  // 512-byte units whatever the block size, so 16 passes and 24 (12288 bytes) fails. An empty file
  // may hold none.
  const off_t rounded = (st.st_size + unit - 1) / unit * unit;
  const off_t held = static_cast<off_t>(st.st_blocks) * 512;
  if (held <= rounded) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.st_size << " bytes long but holding " << held
                                       << " bytes of blocks (at most " << rounded << ")";
}

}  // namespace

// The caller must have no file open on the file system, or the unmount stays busy and the remount
// fails. ASSERT_TRUE leaves this function, not the calling test.
void expect_no_blocks_past_end(LoopFs& fs, const fs::path& file) {
  EXPECT_TRUE(no_blocks_past_end(fs, file)) << "after sync, on " << name_of(fs.kind());
  if (!fs.keeps_files()) return;
  ASSERT_TRUE(fs.remount()) << fs.why_not();
  EXPECT_TRUE(no_blocks_past_end(fs, file)) << "after a remount, on " << name_of(fs.kind());
}

namespace {

// Has to be a multiple of 4096, so that the stamps of each piece fall on 4 KiB boundaries of the
// file.
constexpr std::size_t pattern_unit = std::size_t{1} << 20;

std::string pattern_base(unsigned seed) {
  std::mt19937 gen(seed);
  std::string base(pattern_unit, '\0');
  for (char& c : base) c = static_cast<char>(gen() & 0xff);
  return base;
}

// Bytes [offset, offset + len) of the pattern; offset is a multiple of the
// unit, len at most one unit.
std::string pattern_piece(const std::string& base, std::size_t offset, std::size_t len,
                          unsigned seed) {
  std::string piece = base.substr(0, len);
  // Stamps the block number over the repeated random bytes: at 4096 in the piece at 1 MiB it is
  // 1052672 / 4096 = 257. The seed goes in from bit 40 up, clear of the number. A tail under 8
  // bytes gets no stamp, which keeps the copy inside the piece.
  for (std::size_t at = 0; at + 8 <= len; at += 4096) {
    const std::uint64_t stamp = ((offset + at) / 4096) ^ (std::uint64_t{seed} << 40);
    std::memcpy(&piece[at], &stamp, sizeof stamp);
  }
  return piece;
}

}  // namespace

std::string big_pattern(std::size_t size, unsigned seed) {
  const std::string base = pattern_base(seed);
  std::string data;
  data.reserve(size);
  for (std::size_t at = 0; at < size; at += pattern_unit)
    data += pattern_piece(base, at, std::min(pattern_unit, size - at), seed);
  return data;
}

bool write_pattern_file(const fs::path& path, std::size_t size, unsigned seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string base = pattern_base(seed);
  bool ok = true;
  for (std::size_t at = 0; ok && at < size; at += pattern_unit) {
    const std::string piece = pattern_piece(base, at, std::min(pattern_unit, size - at), seed);
    // A short write counts as failure and ends the loop; it is not resumed.
    ok = ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
  }
  // close() stands first so that it runs even when a write has failed.
  return ::close(fd) == 0 && ok;
}

::testing::AssertionResult starts_file(const fs::path& part, const fs::path& whole,
                                       bool whole_of_it) {
  std::ifstream a(part, std::ios::binary);
  std::ifstream b(whole, std::ios::binary);
  if (!a || !b) return ::testing::AssertionFailure() << "cannot read " << part << " or " << whole;
  std::string x(pattern_unit, '\0');
  std::string y(pattern_unit, '\0');
  std::uintmax_t offset = 0;
  while (true) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    // A read that meets the end of the file sets the stream's fail state, but gcount() still gives
    // the bytes it got.
    const auto na = static_cast<std::size_t>(a.gcount());
    const auto nb = static_cast<std::size_t>(b.gcount());
    const std::size_t n = std::min(na, nb);
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) {
        return ::testing::AssertionFailure()
               << part << " differs from " << whole << " at byte " << offset + i;
      }
    }
    offset += n;
    if (na > nb) {
      return ::testing::AssertionFailure() << part << " is longer than " << whole;
    }
    // Equal, nonempty pieces go round once more, even at the end: two files of 10 bytes give 10
    // and 10, then 0 and 0, which is a match. Unequal counts mean that `part` ended first.
    if (na < nb || na == 0) {
      if (whole_of_it && nb > na) {
        return ::testing::AssertionFailure()
               << part << " holds only the first " << offset << " bytes of " << whole;
      }
      return ::testing::AssertionSuccess();
    }
  }
}

::testing::AssertionResult same_bytes(const fs::path& a, const fs::path& b) {
  return starts_file(a, b, true);
}

::testing::AssertionResult prefix_of(const fs::path& part, const fs::path& whole) {
  return starts_file(part, whole, false);
}

bool reserve_file(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // fallocate() refuses a length of 0, so an empty file is done once it is created.
  const bool ok = size == 0 || ::fallocate(fd, 0, 0, size) == 0;
  ::close(fd);
  return ok;
}

bool fill(LoopFs& fs, off_t left) {
  // A copy-on-write file system may refuse one large reservation near the
  // end although several smaller ones fit: take the room piece by piece.
  const int fd = ::open((fs.root() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  off_t end = 0;
  for (int round = 0; round < 64; ++round) {
    // Settles pending allocation, so that the free space read next is current.
    fs.sync();
    struct statvfs st = {};
    if (::fstatvfs(fd, &st) < 0) break;
    const off_t free = static_cast<off_t>(st.f_bavail) * static_cast<off_t>(st.f_frsize);
    if (free <= left) break;
    // Asks for all the surplus and halves it on refusal: 8 MiB, then 4, then 2. The next round
    // measures again and continues at `end`; below 64 KiB it gives up.
    off_t piece = free - left;
    while (piece >= 65536 && ::fallocate(fd, 0, end, piece) < 0) piece /= 2;
    if (piece < 65536) break;
    end += piece;
  }
  ::close(fd);
  fs.sync();
  struct statvfs st = {};
  if (::statvfs(fs.root().c_str(), &st) < 0) return false;
  // Success is judged by the space measured now, not by the reservations: with `left` at 1 MiB, up
  // to 2 MiB may remain.
  return static_cast<off_t>(st.f_bavail) * static_cast<off_t>(st.f_frsize) <= 2 * left;
}

std::int64_t sectors_written(const LoopFs& fs) {
  const std::string name = fs::path(fs.device()).filename().string();
  std::istringstream stat(read_file(fs::path("/sys/block") / name / "stat"));
  std::int64_t field = 0;
  // Each pass overwrites `field`, so the seventh number stays, the sectors written. They are 512
  // bytes each: 2048 of them are 1 MiB.
  for (int i = 0; i < 7 && (stat >> field); ++i) {
  }
  return field;
}

}  // namespace dravel_test
