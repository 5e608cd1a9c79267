// One file seen under two names whose device numbers differ (an overlay
// and its upper directory, a FUSE view and the directory it shows): the
// fixtures of the tests that copy a file onto itself without the program
// being able to tell by device and inode.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "fusemount.hpp"
#include "harness.hpp"

namespace dravel_test {

namespace fs = std::filesystem;

enum class View { none, overlay, fuse };

const char* name_of(View view);

// file(name) on the test's filesystem, in `dir`/upper, and seen(name) the
// same file through the kernel's overlayfs (upper layer, lower and work
// directories all in `dir`) or through the tests' FUSE filesystem over
// that directory at `fuse_mnt`. `name` must be in `dir`/upper already: it
// is the file checked to be one under both names. The mount lives in a
// mount namespace of its own and goes with the object however the test
// ends; why_not() says why there is none, or why what was mounted is not
// two views of one file.
class SecondView {
 public:
  SecondView(View kind, const fs::path& dir, const fs::path& fuse_mnt,
             const std::string& name = "src");

  const std::string& why_not() const { return why_not_; }
  fs::path file(const std::string& name) const { return upper_ / name; }
  // Through the mount, as any process outside its namespace reaches it.
  fs::path seen(const std::string& name) const;

 private:
  // Different devices; one inode, one content; and a change made through
  // either path shows through the other.
  std::string two_views_of(const std::string& name) const;

  fs::path upper_;
  fs::path inside_;
  std::string why_not_;
  std::unique_ptr<PrivateMounts> overlay_;
  std::unique_ptr<FuseMount> fuse_;
};

// bindfs over `backing` at `mnt`, in a mount namespace of the test's own;
// empty where bindfs cannot be mounted here. bindfs keeps a file's length
// for a second (FUSE's attribute cache): a view asked through it does not
// show the length the file was given through the directory it shows.
std::unique_ptr<PrivateMounts> bindfs_view(const fs::path& backing, const fs::path& mnt);

}  // namespace dravel_test
