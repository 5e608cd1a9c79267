/*
 * Mounts a second view over a directory and then tests whether it really shows the same files. The
 * constructor fills the backing directory first, mounts over it, and runs the comparison only if
 * the mount gave no error. A failure at any of these steps becomes text in why_not_, and an empty
 * string means the view is usable. The bindfs helper skips the comparison and reports failure as a
 * null pointer.
 */
#include "views.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dravel_test {

const char* name_of(View view) { return view == View::overlay ? "overlayfs" : "FUSE"; }

SecondView::SecondView(View kind, const fs::path& dir, const fs::path& fuse_mnt,
                       const std::string& name)
    : upper_(dir / "upper") {
  fs::create_directories(upper_);
  // Written before mounting, so the overlay finds the probe already in its upper layer and a later
  // write through the view needs no copy-up.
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
  // Must come last: the check goes through seen(), which dereferences fuse_ when there is no
  // overlay_, and fuse_ stays null if why_no_fuse() gave a reason.
  if (why_not_.empty()) why_not_ = two_views_of(name);
}

fs::path SecondView::seen(const std::string& name) const {
  return overlay_ ? overlay_->at(inside_ / name) : fuse_->at(name);
}

std::string SecondView::two_views_of(const std::string& name) const {
  struct stat a = {};
  struct stat b = {};
  if (::stat(file(name).c_str(), &a) < 0 || ::stat(seen(name).c_str(), &b) < 0)
    return std::string("stat: ") + std::strerror(errno);
  // Equal device numbers would let a program recognise the file by device and inode, so such a
  // pair is rejected even if the contents match.
  if (a.st_dev == b.st_dev)
    return "both paths on device " + std::to_string(a.st_dev) + ": not two views";
  if (a.st_ino != b.st_ino || read_file(file(name)) != read_file(seen(name)))
    return "inode " + std::to_string(a.st_ino) + " shown as " + std::to_string(b.st_ino) +
           ", or other bytes: not one file";
  // The probe takes the writes, so the file called name keeps its bytes unless it is itself the
  // probe. Each direction uses a different text, so a leftover from the first write cannot pass
  // the second check.
  write_file(seen("probe"), "through the view");
  if (read_file(file("probe")) != "through the view")
    return "a write through the view does not reach the file";
  write_file(file("probe"), "into the file");
  if (read_file(seen("probe")) != "into the file")
    return "a write into the file does not show through the view";
  return "";
}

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

}  // namespace dravel_test
