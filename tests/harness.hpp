// Runs the built dravel as a separate process and reports what it left:
// status, standard output, standard error. Each test works in a fresh
// temporary directory.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dravel_test {

namespace fs = std::filesystem;

// An unprivileged account: CI runs as root, which would pass every
// permission check.
constexpr uid_t nobody_uid = 65534;
constexpr gid_t nobody_gid = 65534;

struct Invocation {
  std::vector<std::string> args;     // after the program's name
  std::vector<std::string> wrapper;  // run as wrapper... dravel args (strace)
  fs::path cwd;                      // empty: the test's directory
  mode_t umask = 022;
  bool unprivileged = false;  // run as nobody
  std::vector<int> closed;    // descriptors closed before exec
  rlim_t file_size_limit = RLIM_INFINITY;
  bool stdout_unread_pipe = false;  // stdout is a pipe whose reader is gone
};

struct Outcome {
  int status = -1;  // exit status; -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// The dravel binary under test, copied where an unprivileged user can run it.
const fs::path& dravel_binary();

Outcome run(const Invocation& how, const fs::path& dir);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& data, mode_t mode = 0644);
mode_t mode_of(const fs::path& path);
std::string pattern_bytes(std::size_t size, unsigned seed = 1);

constexpr off_t MiB = off_t{1} << 20;

struct Extent {
  off_t offset;
  std::size_t length;
};

// A file of `size` bytes holding data (pattern bytes) only in `extents`;
// the rest are holes.
void make_sparse(const fs::path& path, off_t size, const std::vector<Extent>& extents);
blkcnt_t blocks_of(const fs::path& path);

// A fresh directory per test, removed afterwards. Open to everybody, so
// that a test may run dravel as nobody inside it.
class DravelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Outcome dravel(std::vector<std::string> args) { return run({.args = std::move(args)}, dir_); }
  Outcome dravel(Invocation how) { return run(how, dir_); }
  fs::path path(const std::string& name) const { return dir_ / name; }

  fs::path dir_;
};

inline std::string progress(const std::string& src, const std::string& dst) {
  return "Copying " + src + " to " + dst + " ...  ";
}

}  // namespace dravel_test
