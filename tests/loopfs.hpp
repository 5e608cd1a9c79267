// Small real file systems for the tests: an image on a loop device (or a
// tmpfs), made and mounted under the temporary directory and gone again,
// mount, loop device and image, when the object goes. Faults that depend on
// how a file system allocates (blocks reserved past the end, copy-on-write,
// extents shared by a clone) only show on the real thing.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace dravel_test {

namespace fs = std::filesystem;

// Besides the defaults: XFS with blocks smaller than a page (1 KiB), and
// Btrfs compressing what it is given (zstd), as some distributions mount
// it; XFS made without reflink (no clone: the bytes are copied), as older
// mkfs.xfs made it; ext4 with 1 KiB blocks, as mkfs makes small ones.
enum class FsKind { ext4, xfs, btrfs, tmpfs, xfs_1k, btrfs_zstd, xfs_noreflink, ext4_1k };

const char* name_of(FsKind kind);
inline void PrintTo(FsKind kind, std::ostream* os) { *os << name_of(kind); }

class LoopFs {
 public:
  LoopFs(FsKind kind, off_t size);
  ~LoopFs();
  LoopFs(const LoopFs&) = delete;
  LoopFs& operator=(const LoopFs&) = delete;

  // Empty when the file system is mounted; otherwise why it could not be
  // (not root, no loop device, no mkfs), for a skip message.
  const std::string& why_not() const { return why_not_; }
  bool ok() const { return why_not_.empty(); }

  FsKind kind() const { return kind_; }
  const fs::path& root() const { return mnt_; }
  const fs::path& image() const { return image_; }
  // The loop device (/dev/loopN) under the file system; empty for a tmpfs.
  const std::string& device() const { return loop_device_; }
  // Whether an unmount keeps the files (a tmpfs loses them).
  bool keeps_files() const { return kind_ != FsKind::tmpfs; }
  off_t block_size() const;

  // Writes everything out, so that block counts are settled.
  void sync() const;
  bool unmount();
  bool mount(bool read_only = false);
  // Unmounts and mounts again: what is left is what reached the disk.
  bool remount() { return unmount() && mount(); }
  bool set_read_only(bool read_only);

 private:
  bool make();
  void release();

  FsKind kind_;
  off_t size_;
  std::string why_not_;
  fs::path base_;  // holds the image and the mount point
  fs::path mnt_;
  fs::path image_;
  std::string loop_device_;
  int loop_fd_ = -1;
  bool mounted_ = false;
};

// One file system of each kind for a whole suite: made on first use, all
// unmounted and deleted by release_all() (call it from TearDownTestSuite).
class SharedFs {
 public:
  static LoopFs& get(FsKind kind);
  static void release_all();
};

// Whether the file holds disk blocks past its length beyond what the file
// system rounds to, checked after sync and, where the file system keeps
// files across it, again after a remount (blocks kept only in memory and
// blocks kept on disk both count).
void expect_no_blocks_past_end(LoopFs& fs, const fs::path& file);

// `size` bytes unlike at every offset (each 4 KiB block carries its number),
// made quickly even for hundreds of MiB; in memory or written to a file.
std::string big_pattern(std::size_t size, unsigned seed = 1);
bool write_pattern_file(const fs::path& path, std::size_t size, unsigned seed = 1);

// Compares files without holding them in memory.
::testing::AssertionResult same_bytes(const fs::path& a, const fs::path& b);
// `part` holds the first bytes of `whole`, and nothing else.
::testing::AssertionResult prefix_of(const fs::path& part, const fs::path& whole);

// Sectors the file system's device has written since it was attached
// (the loop device's count in /sys/block): what a copy costs the disk.
std::int64_t sectors_written(const LoopFs& fs);

// Makes a file of `size` bytes by reserving its blocks, not writing them.
bool reserve_file(const fs::path& path, off_t size);

// Fills the file system with one file until about `left` bytes are free.
bool fill(LoopFs& fs, off_t left);

constexpr off_t KiB = 1024;

// A test with a directory of its own on a file system (on_) besides the
// usual one in the temporary directory (dir_), where a source on another
// file system lives: a source beside the destination would be cloned on
// XFS and Btrfs and never copied at all.
class OnFsTest : public DravelTest {
 protected:
  static void TearDownTestSuite() { SharedFs::release_all(); }

  void TearDown() override {
    if (fs_ != nullptr && !on_.empty()) {
      std::error_code ignored;
      fs::remove_all(on_, ignored);
      fs_->sync();
    }
    own_.reset();
    DravelTest::TearDown();
  }

  // Works on the suite's file system of this kind.
  void use_shared(FsKind kind) { use(SharedFs::get(kind)); }
  // Works on a fresh file system of its own, gone after the test.
  void use_own(FsKind kind, off_t size) {
    own_ = std::make_unique<LoopFs>(kind, size);
    use(*own_);
  }

  // dravel run with its working directory on the file system.
  Outcome dravel_on(Invocation how) {
    how.cwd = on_;
    return run(how, dir_);
  }
  fs::path on(const std::string& name) const { return on_ / name; }

  LoopFs* fs_ = nullptr;
  fs::path on_;

 private:
  void use(LoopFs& fs) {
    if (!fs.ok()) GTEST_SKIP() << name_of(fs.kind()) << ": " << fs.why_not();
    fs_ = &fs;
    on_ = fs.root() / "test";
    fs::create_directories(on_);
  }

  std::unique_ptr<LoopFs> own_;
};

}  // namespace dravel_test
