#include "fusefs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "loopfs.hpp"

namespace dravel_test {

namespace {

using std::chrono::milliseconds;

// How long a mount may take to show: a FUSE daemon answers in a few
// milliseconds, a loop mount in less than a second.
constexpr milliseconds mount_time_limit{5000};

// The Debian package that brings each command, for a skip message.
const char* package_of(std::string_view command) {
  if (command == "mkntfs" || command == "ntfs-3g") return "ntfs-3g";
  if (command == "mksquashfs") return "squashfs-tools";
  if (command == "mkfs.erofs") return "erofs-utils";
  return command.data();  // bindfs, gocryptfs, fuse-overlayfs
}

bool on_path(const std::string& command) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / command;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// The body of a Helper that runs a command with no input and its output
// thrown away: only returns, with 127, when the command cannot be run.
int exec_quietly(const std::vector<std::string>& words) {
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  return 127;
}

}  // namespace

int run_quietly(const std::vector<std::string>& words) {
  Helper helper([&] { return exec_quietly(words); });
  return helper.finish();
}

namespace {

// Whether the kernel mounts file systems of this type, loading the module
// where one is needed and can be.
bool kernel_knows(const std::string& type) {
  const auto listed = [&] {
    const std::string table = read_file("/proc/filesystems");
    return table.find("\t" + type + "\n") != std::string::npos;
  };
  if (listed()) return true;
  run_quietly({"modprobe", "-q", type});
  return listed();
}

dev_t device_of(const fs::path& path) {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Whether something is mounted on `mnt`: it lies on another device than
// the directory that holds it.
bool is_mounted(const fs::path& mnt) {
  const dev_t here = device_of(mnt);
  return here != 0 && here != device_of(mnt.parent_path());
}

// Unmounts at once if nothing holds the mount, else detaches it, to go
// when the last file on it is closed. A FUSE daemon in the foreground ends
// once its mount is gone.
void unmount(const fs::path& mnt) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::umount2(mnt.c_str(), 0) == 0 || errno != EBUSY) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  if (is_mounted(mnt)) ::umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace

const char* name_of(OtherKind kind) {
  switch (kind) {
    case OtherKind::bindfs:
      return "bindfs";
    case OtherKind::ntfs3g:
      return "ntfs3g";
    case OtherKind::gocryptfs:
      return "gocryptfs";
    case OtherKind::fuse_overlayfs:
      return "fuse_overlayfs";
    case OtherKind::squashfs:
      return "squashfs";
    case OtherKind::erofs_lz4:
      return "erofs_lz4";
  }
  return "?";
}

bool keeps_modes(OtherKind kind) { return kind != OtherKind::ntfs3g; }

bool writable(OtherKind kind) {
  return kind != OtherKind::squashfs && kind != OtherKind::erofs_lz4;
}

OtherFs::OtherFs(OtherKind kind, const std::function<void(const fs::path&)>& content)
    : kind_(kind) {
  if (!make(content)) release();
}

OtherFs::~OtherFs() { release(); }

namespace {

// The commands a kind needs, the first of them its daemon or its mkfs.
std::vector<std::string> tools_of(OtherKind kind) {
  switch (kind) {
    case OtherKind::bindfs:
      return {"bindfs"};
    case OtherKind::ntfs3g:
      return {"ntfs-3g", "mkntfs"};
    case OtherKind::gocryptfs:
      return {"gocryptfs"};
    case OtherKind::fuse_overlayfs:
      return {"fuse-overlayfs"};
    case OtherKind::squashfs:
      return {"mksquashfs"};
    case OtherKind::erofs_lz4:
      return {"mkfs.erofs"};
  }
  return {};
}

// Why this kind cannot be made here, or empty when it can.
std::string why_not_here(OtherKind kind) {
  if (::geteuid() != 0) return "mounting a file system needs root";
  for (const std::string& tool : tools_of(kind)) {
    if (!on_path(tool)) return tool + " is not installed (Debian package " + package_of(tool) + ")";
  }
  if (writable(kind)) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) run_quietly({"modprobe", "-q", "fuse"});
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
      return "no /dev/fuse (no fuse kernel module, or no such device here)";
    return {};
  }
  const std::string type = kind == OtherKind::squashfs ? "squashfs" : "erofs";
  if (!kernel_knows(type)) return "this kernel does not mount " + type + " (no module?)";
  return {};
}

}  // namespace

bool OtherFs::make(const std::function<void(const fs::path&)>& content) {
  why_not_ = why_not_here(kind_);
  if (!why_not_.empty()) return false;
  // Named as the loop-mounted ones are, so that one sweep after a killed
  // run finds both; a FUSE daemon left running ends once its mount goes.
  sweep_leftovers();
  std::string name = temp_name("dravel-fs");
  if (::mkdtemp(name.data()) == nullptr) {
    why_not_ = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  base_ = name;
  mnt_ = base_ / "mnt";
  fs::create_directory(mnt_);
  const fs::path image = base_ / "image";
  switch (kind_) {
    case OtherKind::bindfs:
      below_ = base_ / "below";
      fs::create_directory(below_);
      content(below_);
      return start_daemon({"bindfs", "-f", below_.string(), mnt_.string()});
    case OtherKind::ntfs3g: {
      // ntfs-3g takes an image file as it is: no loop device.
      const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const bool sized = fd >= 0 && ::ftruncate(fd, 64 * MiB) == 0;
      if (fd >= 0) ::close(fd);
      if (!sized || run_quietly({"mkntfs", "-F", "-Q", image.string()}) != 0) {
        why_not_ = "cannot make an NTFS image";
        return false;
      }
      if (!start_daemon({"ntfs-3g", "-o", "no_detach", image.string(), mnt_.string()}))
        return false;
      content(mnt_);
      return true;
    }
    case OtherKind::gocryptfs: {
      const fs::path cipher = base_ / "cipher";
      fs::create_directory(cipher);
      // The cheapest key derivation: the tests need the encryption, not
      // its strength.
      if (run_quietly({"gocryptfs", "-init", "-q", "-scryptn", "10", "-extpass", "echo pw",
                       cipher.string()}) != 0) {
        why_not_ = "gocryptfs -init failed";
        return false;
      }
      if (!start_daemon({"gocryptfs", "-fg", "-q", "-nosyslog", "-extpass", "echo pw",
                         cipher.string(), mnt_.string()}))
        return false;
      content(mnt_);
      return true;
    }
    case OtherKind::fuse_overlayfs: {
      below_ = base_ / "lower";
      const fs::path upper = base_ / "upper";
      const fs::path work = base_ / "work";
      for (const fs::path& d : {below_, upper, work}) fs::create_directory(d);
      content(below_);
      return start_daemon({"fuse-overlayfs", "-f", "-o",
                           "lowerdir=" + below_.string() + ",upperdir=" + upper.string() +
                               ",workdir=" + work.string(),
                           mnt_.string()});
    }
    case OtherKind::squashfs:
      below_ = base_ / "files";
      fs::create_directory(below_);
      content(below_);
      return mount_image({"mksquashfs", below_.string(), image.string(), "-noappend", "-quiet"},
                         "squashfs");
    case OtherKind::erofs_lz4:
      below_ = base_ / "files";
      fs::create_directory(below_);
      content(below_);
      return mount_image({"mkfs.erofs", "--quiet", "-zlz4", image.string(), below_.string()},
                         "erofs");
  }
  return false;
}

bool OtherFs::start_daemon(const std::vector<std::string>& command) {
  daemon_command_ = command;
  // In the foreground, a child of ours: it ends by itself once the mount
  // goes, and is killed with its process group should it not.
  daemon_ = std::make_unique<Helper>([this] { return exec_quietly(daemon_command_); });
  return wait_for_mount();
}

bool OtherFs::remount() {
  if (!daemon_) return true;
  unmount(mnt_);
  daemon_->finish(mount_time_limit);
  daemon_.reset();
  mounted_ = is_mounted(mnt_);
  if (mounted_) {
    why_not_ = std::string(name_of(kind_)) + " stayed mounted";
    return false;
  }
  // The files beneath (ext4 under bindfs, say) hold blocks for a while
  // after they are written, which a sync gives back.
  const int fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  return start_daemon(daemon_command_);
}

bool OtherFs::mount_image(const std::vector<std::string>& mkfs, const char* type) {
  if (run_quietly(mkfs) != 0) {
    why_not_ = mkfs[0] + " failed";
    return false;
  }
  // mount(8) sets the loop device to clear itself once the mount is gone,
  // however that happens.
  const fs::path image = base_ / "image";
  if (run_quietly({"mount", "-t", type, "-o", "loop,ro", image.string(), mnt_.string()}) != 0) {
    why_not_ = std::string("cannot mount the ") + type + " image (no loop device?)";
    return false;
  }
  mounted_ = true;
  return wait_for_mount();
}

bool OtherFs::wait_for_mount() {
  const auto deadline = std::chrono::steady_clock::now() + mount_time_limit;
  while (!is_mounted(mnt_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      why_not_ = std::string(name_of(kind_)) + " did not show on its mount point within " +
                 std::to_string(mount_time_limit.count()) + " ms";
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  mounted_ = true;
  return true;
}

void OtherFs::release() {
  if (mounted_ || daemon_) unmount(mnt_);
  mounted_ = is_mounted(mnt_);
  if (daemon_) daemon_->finish(mount_time_limit);
  daemon_.reset();
  // Never through a mount: that would empty the file system, not remove it.
  if (!base_.empty() && !mounted_) {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
    base_.clear();
  }
}

}  // namespace dravel_test
