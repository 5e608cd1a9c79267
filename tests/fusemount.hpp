// The tests' own FUSE filesystem (fusefix.cpp), mounted for a test: the
// files of a backing directory, with the misbehaviours of real drivers
// switched on one by one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

namespace dravel_test {

namespace fs = std::filesystem;

// Why the fixture cannot run here, or empty when it can.
std::string why_no_fuse();

// The device a path lies on, or 0 when it cannot be looked at.
dev_t device_of(const fs::path& path);

// The fixture's filesystem over `backing`, mounted at `mnt` with the given
// switches, in a mount namespace of its own, so nothing of it reaches the
// host and it goes however the test ends. The daemon is a child of the
// namespace's process; it is unmounted and ended when the object goes.
class FuseMount {
 public:
  FuseMount(const fs::path& backing, const fs::path& mnt, const std::vector<std::string>& switches)
      : mnt_(mnt),
        mounts_([&]() -> std::string { return start(backing, switches); }, [this] { stop(); }) {}

  const std::string& why_not() const { return mounts_.why_not(); }
  // A path under the mount point, as any process outside reaches it.
  fs::path at(const std::string& name) const { return mounts_.at(mnt_ / name); }

 private:
  // Runs in the namespace's process: starts the daemon and waits until its
  // filesystem stands at the mount point.
  std::string start(const fs::path& backing, const std::vector<std::string>& switches);
  // Unmounting ends the daemon; one that hangs on is killed.
  void stop();

  fs::path mnt_;
  pid_t daemon_ = -1;  // in the namespace's process
  PrivateMounts mounts_;
};

// Whether the fixture misbehaves as `flag` says, tried on a scratch file of
// its mount: empty when it does, else what it did instead. A kernel that
// answered for the filesystem (lseek, say) would otherwise let a test pass
// without its fault.
std::string misbehaviour_missing(const std::string& flag, const fs::path& scratch);

}  // namespace dravel_test
