// Mounting the tests' FUSE filesystem for a test.

#include "fusemount.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fusefs.hpp"

namespace dravel_test {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long the filesystem may take to appear, and to end once unmounted.
constexpr milliseconds mount_time_limit{5000};

// Set by the build. why_no_fuse() takes an empty string to mean that the fixture was not built;
// otherwise start() executes it as the path of the daemon.
const char* const fusefix = DRAVEL_FUSEFIX;

// Waits for `pid` to end, at most `limit`; true when it did.
bool ended_within(pid_t pid, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  int wstatus = 0;
  // waitpid gives 0 only while the child still runs. Success here also reaps it, so the pid must
  // not be signalled afterwards.
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds{10});
  }
  return true;
}

}  // namespace

std::string why_no_fuse() {
  if (std::string(fusefix).empty())
    return "libfuse3-dev (with pkg-config) is not installed: the FUSE fixture was not built";
  if (::geteuid() != 0) return "mounting the FUSE fixture needs root";
  // The result of modprobe does not matter: the second access() decides, and its errno goes into
  // the message.
  if (::access("/dev/fuse", R_OK | W_OK) < 0) run_quietly({"modprobe", "-q", "fuse"});
  if (::access("/dev/fuse", R_OK | W_OK) < 0)
    return std::string("/dev/fuse: ") + std::strerror(errno) + " (no fuse kernel module here?)";
  return "";
}

dev_t device_of(const fs::path& path) {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

std::string FuseMount::start(const fs::path& backing, const std::vector<std::string>& switches) {
  std::vector<std::string> words = {fusefix};
  words.insert(words.end(), switches.begin(), switches.end());
  words.push_back(backing.string());
  words.push_back(mnt_.string());
  // argv points into the strings of `words`, so it is filled only once `words` is complete: a
  // later push_back could move them. Both are ready before the fork, which leaves the child
  // nothing to do but exec.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Read before the fork, as the daemon may mount before this process runs again. A mount shows as
  // a change of st_dev at the mount point.
  const dev_t before = device_of(mnt_);
  daemon_ = ::fork();
  if (daemon_ < 0) return std::string("fork: ") + std::strerror(errno);
  if (daemon_ == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = steady_clock::now() + mount_time_limit;
  while (device_of(mnt_) == before) {
    int wstatus = 0;
    // Looked at in each round, so a fixture that fails at once is reported without waiting out the
    // 5 s. It is reaped here, hence the -1: stop() must not signal a pid that may be reused.
    if (::waitpid(daemon_, &wstatus, WNOHANG) == daemon_) {
      daemon_ = -1;
      return "the FUSE fixture ended without mounting (its error is above)";
    }
    if (steady_clock::now() >= deadline) {
      // PrivateMounts runs its teardown only after a setup that returned empty, so a failed start
      // has to clean up for itself.
      stop();
      return "the FUSE fixture did not mount within " + std::to_string(mount_time_limit.count()) +
             " ms";
    }
    std::this_thread::sleep_for(milliseconds{10});
  }
  return "";
}

void FuseMount::stop() {
  ::umount2(mnt_.c_str(), MNT_DETACH);
  // This wait of up to 5 s has to stay below the 10 s that ~PrivateMounts gives the whole process.
  if (daemon_ > 0 && !ended_within(daemon_, mount_time_limit)) {
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, nullptr, 0);
  }
  daemon_ = -1;
}

// Whether the fixture misbehaves as `flag` says, tried on a scratch file of
// its mount: empty when it does, else what it did instead. A kernel that
// answered for the filesystem (lseek, say) would otherwise let a test pass
// without its fault.
std::string misbehaviour_missing(const std::string& flag, const fs::path& scratch) {
  const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot make " + scratch.string() + ": " + std::strerror(errno);
  const std::string bytes = pattern_bytes(8192, 3);
  // -1 when fstat fails, which equals no length expected below.
  const auto size = [fd] {
    struct stat st = {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
  };
  std::string missing;
  // Write 8192, cut to 100, write one byte at 0: an ordinary file now has 100 bytes, the faulty
  // one 8192 again.
  if (flag == "--put-back-length") {
    const bool wrote = ::pwrite(fd, bytes.data(), bytes.size(), 0) == 8192 &&
                       ::ftruncate(fd, 100) == 0 && ::pwrite(fd, "x", 1, 0) == 1;
    if (!wrote || size() != 8192) missing = "a write after a cut kept the new length";
  } else if (flag == "--keep-length") {
    const bool cut = ::pwrite(fd, bytes.data(), bytes.size(), 0) == 8192 &&
                     ::ftruncate(fd, 100) == 0 && ::ftruncate(fd, 100) == 0;
    if (!cut || size() != 8192) missing = "a cut took effect";
  } else if (flag == "--refuse-same-length-cut") {
    const bool wrote = ::pwrite(fd, bytes.data(), 100, 0) == 100;
    if (!wrote || ::ftruncate(fd, 100) == 0 || errno != EPERM)
      missing = "a cut to the same length did not fail EPERM";
  } else if (flag == "--refuse-shrink") {
    const bool wrote = ::pwrite(fd, bytes.data(), bytes.size(), 0) == 8192;
    // Lengthening to 16384 must still work, so a mount that refuses every cut does not pass for
    // this fault.
    if (!wrote || ::ftruncate(fd, 100) == 0 || errno != EPERM || ::ftruncate(fd, 16384) < 0)
      missing = "a cut that shortens did not fail EPERM, or one that lengthens failed";
  } else if (flag == "--cluster-blocks") {
    struct stat st = {};
    // st_blocks counts units of 512 bytes, so 64 of them are 32 KiB held by a file of length 0.
    if (::fstat(fd, &st) < 0 || st.st_size != 0 || st.st_blocks < 64)
      missing = "an empty file shows no cluster";
  } else if (flag == "--refuse-grow") {
    const bool wrote = ::pwrite(fd, bytes.data(), bytes.size(), 0) == 8192;
    if (!wrote || ::ftruncate(fd, 16384) == 0 || errno != EPERM || ::ftruncate(fd, 100) < 0)
      missing = "a cut that lengthens did not fail EPERM, or one that shortens failed";
  } else if (flag == "--hole-at-data") {
    const bool wrote = ::pwrite(fd, bytes.data(), bytes.size(), 0) == 8192;
    // Offset 0 must be both data and hole; an ordinary file of 8192 written bytes gives 8192 for
    // the hole.
    if (!wrote || ::lseek(fd, 0, SEEK_DATA) != 0 || ::lseek(fd, 0, SEEK_HOLE) != 0)
      missing = "SEEK_HOLE did not answer the offset of the data";
  } else if (flag == "--data-from-start") {
    const bool wrote = ::ftruncate(fd, MiB) == 0 && ::pwrite(fd, "x", 1, 0) == 1;
    // An ordinary answer is never below the offset asked for, so 0 for 65536 can only be the
    // fault.
    if (!wrote || ::lseek(fd, 65536, SEEK_DATA) != 0)
      missing = "SEEK_DATA did not answer 0 for an offset past the data";
  } else if (flag.starts_with("--data-early=")) {
    const off_t early = std::atoll(flag.c_str() + std::strlen("--data-early="));
    const bool wrote = ::ftruncate(fd, MiB) == 0 && ::pwrite(fd, "x", 1, 65536) == 1;
    // With --data-early=4096 the answer must be 65536 - 4096 = 61440, inside the hole before the
    // one byte written.
    if (!wrote || ::lseek(fd, 0, SEEK_DATA) != 65536 - early)
      missing = "SEEK_DATA did not answer the given bytes before the data";
  } else if (flag.starts_with("--resize-at-")) {
    // Its requests are counted over the mount, so a probe would use them
    // up; the test sees it fire by the source's length afterwards.
  } else if (flag == "--refuse-punch") {
    const bool wrote = ::pwrite(fd, bytes.data(), bytes.size(), 0) == 8192;
    if (!wrote || ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == 0 ||
        errno != EOPNOTSUPP)
      missing = "a punch did not fail EOPNOTSUPP";
  } else if (flag == "--hide-holes") {
    // Nothing is written, so an ordinary sparse file would fail SEEK_DATA with ENXIO.
    if (::ftruncate(fd, MiB) < 0 || ::lseek(fd, 0, SEEK_DATA) != 0 ||
        ::lseek(fd, 0, SEEK_HOLE) != MiB)
      missing = "a file of one hole did not show data from 0 to its end";
  } else if (flag == "--refuse-seek-data") {
    const bool wrote = ::ftruncate(fd, MiB) == 0 && ::pwrite(fd, "x", 1, 0) == 1;
    if (!wrote || ::lseek(fd, 0, SEEK_DATA) >= 0 || errno != EINVAL)
      missing = "SEEK_DATA did not fail EINVAL";
  } else {
    // A new switch needs a branch above, or its probe reports this.
    missing = "no probe for " + flag;
  }
  ::close(fd);
  ::unlink(scratch.c_str());
  return missing;
}

}  // namespace dravel_test
