// Mounting the tests' FUSE filesystem for a test.

#include "fusemount.hpp"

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

// Path that start() executes; an empty one makes why_no_fuse() report the fixture as not built.
const char* const fusefix = DRAVEL_FUSEFIX;

// Waits for `pid` to end, at most `limit`; true when it did.
bool ended_within(pid_t pid, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  int wstatus = 0;
  // With WNOHANG, 0 means the child still runs. Once its pid comes back it has been reaped, so the
  // caller must not signal or wait for that pid again.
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
  // The exit status of modprobe is ignored: the second access() decides, and leaves the errno the
  // message prints.
  if (::access("/dev/fuse", R_OK | W_OK) < 0) run_quietly({"modprobe", "-q", "fuse"});
  if (::access("/dev/fuse", R_OK | W_OK) < 0)
    return std::string("/dev/fuse: ") + std::strerror(errno) + " (no fuse kernel module here?)";
  return "";
}

dev_t device_of(const fs::path& path) {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Returns an empty string once mounted, otherwise the reason. The switches go before the two paths
// because fusefix stops reading switches at the first word without "--".
std::string FuseMount::start(const fs::path& backing, const std::vector<std::string>& switches) {
  std::vector<std::string> words = {fusefix};
  words.insert(words.end(), switches.begin(), switches.end());
  words.push_back(backing.string());
  words.push_back(mnt_.string());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Taken before the fork: a daemon that mounted first would make the old and new device equal,
  // and the loop below would run into its time limit.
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
    // An execv that failed ends up here too, with status 127. The child is reaped, so its pid is
    // forgotten lest stop() signal it.
    if (::waitpid(daemon_, &wstatus, WNOHANG) == daemon_) {
      daemon_ = -1;
      return "the FUSE fixture ended without mounting (its error is above)";
    }
    if (steady_clock::now() >= deadline) {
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
  // The unmount comes first because it is what makes the daemon end; SIGKILL follows only after
  // 5000 ms. The test for > 0 matters, as kill() with -1 would signal every process it may.
  if (daemon_ > 0 && !ended_within(daemon_, mount_time_limit)) {
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, nullptr, 0);
  }
  daemon_ = -1;
}

}  // namespace dravel_test
