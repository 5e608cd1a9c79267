// File systems that users copy onto and from besides the kernel's own
// disk ones: FUSE views and drives (bindfs, ntfs-3g, gocryptfs,
// fuse-overlayfs) and read-only compressed images (squashfs, erofs). Each
// is made and mounted under the temporary directory and gone again,
// mount, daemon and files, when the object goes; a later run removes what
// a killed one left. Each gives files in a way no loop-mounted ext4 does:
// holes it does not report, a punch it refuses, a file copied up from a
// layer below.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace dravel_test {

namespace fs = std::filesystem;

enum class OtherKind { bindfs, ntfs3g, gocryptfs, fuse_overlayfs, squashfs, erofs_lz4 };

const char* name_of(OtherKind kind);
inline void PrintTo(OtherKind kind, std::ostream* os) { *os << name_of(kind); }

// Whether the kind keeps Unix modes: NTFS shows every file as 0777 and
// takes chmod without changing it.
bool keeps_modes(OtherKind kind);
// Whether files can be written there (an image is read-only).
bool writable(OtherKind kind);

// Runs a command with no input and its output thrown away, at most the
// harness's time limit: its exit status, or -1 when a signal ended it or
// it had to be killed.
int run_quietly(const std::vector<std::string>& words);

class OtherFs {
 public:
  // `content` fills, before the mount, the directory the file system will
  // show where there is one (the files of an image, the lower layer of an
  // overlay, the directory under bindfs); on ntfs-3g and gocryptfs, whose
  // files exist only through the mount, it fills the mount.
  OtherFs(OtherKind kind, const std::function<void(const fs::path&)>& content);
  ~OtherFs();
  OtherFs(const OtherFs&) = delete;
  OtherFs& operator=(const OtherFs&) = delete;

  // Empty when mounted; otherwise why not (not root, no /dev/fuse, a tool
  // or kernel module missing), for a skip message.
  const std::string& why_not() const { return why_not_; }
  OtherKind kind() const { return kind_; }
  const fs::path& root() const { return mnt_; }
  // The directory `content` filled before the mount (for an overlay, its
  // lower layer), or empty.
  const fs::path& below() const { return below_; }

  // Unmounts, writes out what the file system beneath holds in memory, and
  // mounts again: a FUSE daemon keeps a file's attributes for a while, and
  // its block count settles only once written out. Nothing to do for an
  // image. False, with why_not() saying why, when it cannot mount again.
  bool remount();

 private:
  bool make(const std::function<void(const fs::path&)>& content);
  bool start_daemon(const std::vector<std::string>& command);
  bool mount_image(const std::vector<std::string>& mkfs, const char* type);
  bool wait_for_mount();
  void release();

  OtherKind kind_;
  std::string why_not_;
  fs::path base_;  // holds everything, the mount point included
  fs::path mnt_;
  fs::path below_;
  std::vector<std::string> daemon_command_;
  std::unique_ptr<Helper> daemon_;  // a FUSE daemon kept in the foreground
  bool mounted_ = false;
};

}  // namespace dravel_test
