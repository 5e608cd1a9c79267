// Runs the built dravel as a separate process and reports what it left:
// status, standard output, standard error. Each test works in a fresh
// temporary directory.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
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
  bool timed_out = false;  // killed for running past child_time_limit
  std::string out;
  std::string err;
};

// How long any process a test starts may run. A copy here takes
// milliseconds; a run that blocks (on a FIFO nobody opens, say) is killed
// after this and fails its test instead of hanging the suite.
constexpr std::chrono::milliseconds child_time_limit{60000};

// Runs dravel and waits for it, at most child_time_limit.
Outcome run(const Invocation& how, const fs::path& dir);

// The dravel under test and the emulator that runs it (empty: none): the
// one built beside the tests, run natively, unless the environment names
// others, DRAVEL_TEST_PROGRAM and DRAVEL_TEST_RUNNER, so that one build of
// the tests runs against any build of dravel, a foreign one under
// qemu-user. DRAVEL_TEST_ERRNO_ORACLE names the tested processor's glibc
// error texts likewise (see errno_test.cpp).
const std::string& tested_program();
const std::string& tested_runner();
const std::string& errno_oracle();

// What the tests make in the temporary directory is named PREFIX-PID-XXXXXX
// (PREFIX dravel-test, dravel-strace or dravel-fs, the Xs for mkdtemp or
// mkstemp), PID the test process's, so that what a process killed
// mid-test left (a timeout; CI stopping its other checks after a failure)
// is found by a later one. sweep_leftovers(), once a process, unmounts
// whatever is mounted inside each entry whose process is gone, then
// removes the entry.
std::string temp_name(const std::string& prefix);
void sweep_leftovers();

// Whether strace can trace here (it needs ptrace), asked once, and why
// not, for a skip message: empty when it can.
bool strace_works();
const std::string& why_strace_cannot();

// One system call under every name it has. A 32-bit program run by this
// kernel itself calls ftruncate64 where a 64-bit one calls ftruncate, and
// _llseek for lseek; under an emulator, strace sees the emulator's own
// 64-bit calls. An injection into, or a trace search for, one name alone
// would then find nothing, and the test pass without its fault. Every call
// a test injects into or looks for is named here, once.
class Syscall {
 public:
  Syscall(std::initializer_list<const char*> names) : names_(names.begin(), names.end()) {}

  // The names as strace takes them after trace= or inject=: strace
  // accepts a name that any of its personalities knows.
  std::string set() const;
  bool named(std::string_view name) const;

  // One injection: `how` as strace takes it ("error=ENOSPC:when=2"). A
  // when= counts the calls of each name on its own; a process makes its
  // calls under one of them.
  std::string operator()(std::string_view how) const { return set() + ":" + std::string(how); }

 private:
  std::vector<std::string> names_;
};

namespace sys {
inline const Syscall open{"open", "openat"};
inline const Syscall close{"close"};
inline const Syscall read{"read"};
inline const Syscall write{"write"};
inline const Syscall writev{"writev"};
inline const Syscall copy_file_range{"copy_file_range"};
inline const Syscall sendfile{"sendfile", "sendfile64"};
inline const Syscall lseek{"lseek", "_llseek"};
inline const Syscall ftruncate{"ftruncate", "ftruncate64"};
inline const Syscall fallocate{"fallocate"};
inline const Syscall ioctl{"ioctl"};
inline const Syscall fstat{"fstat", "fstat64", "statx", "newfstatat", "fstatat64"};
inline const Syscall fstatfs{"fstatfs", "fstatfs64"};
inline const Syscall fcntl{"fcntl", "fcntl64"};
inline const Syscall mmap{"mmap", "mmap2"};
}  // namespace sys

// The calls of `call` in a strace log, in order: each is the text from the
// opening parenthesis to the end of its line ("(4, 300000) = 0").
std::vector<std::string> calls_in(const std::string& trace, const Syscall& call);

// Whether every injection that tampers with a result (error=, retval=) must
// be seen to fire. Only where the program may rightly never make the call
// (a clone that needs no copy) is that left open.
enum class Fired { each, maybe };

// A wrapper that runs dravel under strace, injecting faults. With `paths`,
// only calls on those files count and take faults: a sanitized build's
// runtime makes its own reads and writes, which would otherwise shift the
// numbering. strace's log is kept aside, and run() fails the test when an
// injection never fired.
std::vector<std::string> strace_with(const std::vector<std::string>& injections,
                                     const std::vector<fs::path>& paths = {},
                                     Fired fired = Fired::each);

// Injections that make the in-kernel copy unavailable, so that the bytes
// go through read(2) and write(2).
inline const std::vector<std::string> plain_io = {sys::copy_file_range("error=ENOSYS")};

// strace with the given options (-e), counting only the calls on `paths`,
// its trace written to `trace`, where a test can watch it.
std::vector<std::string> strace_tracing(const fs::path& trace, const std::vector<fs::path>& paths,
                                        const std::vector<std::string>& options);

// Why dravel cannot be run as nobody here, or empty when it can: switching
// users needs root, and nobody must be able to execute the program.
const std::string& why_not_unprivileged();

// Skips the test where dravel cannot be run as nobody.
#define SKIP_UNLESS_UNPRIVILEGED_RUNS()                                               \
  do {                                                                                \
    if (const std::string& why = ::dravel_test::why_not_unprivileged(); !why.empty()) \
      GTEST_SKIP() << why;                                                            \
  } while (0)

// A helper process of a test: the other end of a FIFO, a program kept
// running. It runs `body` and exits with what it returns. It leads a
// process group of its own, and whatever is still running of it is killed
// and reaped when the Helper goes, so no test leaves it behind or waits on
// it for ever.
class Helper {
 public:
  explicit Helper(const std::function<int()>& body);
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper();

  // Waits at most `limit` for the helper to end, killing it after that.
  // Its exit status, or -1 when a signal ended it or it had to be killed.
  int finish(std::chrono::milliseconds limit = child_time_limit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A process in mount and IPC namespaces of its own, for the mounts a test
// makes (a tracefs, an mqueue, tmpfs): nobody else sees them, and they go
// with the process however the test ends, a crash of the test process
// included. A message queue made there lives in its own IPC namespace and
// goes too. The test reaches the mounts through the process's root
// (/proc/PID/root), which any other process, dravel included, can open.
class PrivateMounts {
 public:
  // `setup` runs in the new namespaces and returns why it could not mount
  // what the test needs (for a skip), or nothing. `teardown` runs there
  // before the process ends, for what outlives a mount (a tracing
  // instance).
  explicit PrivateMounts(
      const std::function<std::string()>& setup, const std::function<void()>& teardown = [] {});
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;
  ~PrivateMounts();

  // Empty when the setup worked; otherwise why not.
  const std::string& why_not() const { return why_not_; }
  // An absolute path as the process sees it, reachable from outside.
  fs::path at(const fs::path& path) const;

 private:
  std::unique_ptr<Helper> process_;
  int hold_ = -1;  // the process ends once this end is closed
  std::string why_not_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& data, mode_t mode = 0644);
mode_t mode_of(const fs::path& path);
std::string pattern_bytes(std::size_t size, unsigned seed = 1);

// For helper processes at the ends of FIFOs: writes data into `fifo`, or
// copies all that `fifo` gives into the file `into`. 0 when every byte went
// through, 1 otherwise.
int write_fifo(const fs::path& fifo, const std::string& data);
int drain_fifo(const fs::path& fifo, const fs::path& into);
// Writes the bytes of the file `from` into `fifo`, for a source too large
// to hold in memory. 0 when every byte went through, 1 otherwise.
int feed_fifo(const fs::path& fifo, const fs::path& from);

constexpr off_t MiB = off_t{1} << 20;

struct Extent {
  off_t offset;
  std::size_t length;
};

// A file of `size` bytes holding data (pattern bytes) only in `extents`;
// the rest are holes.
void make_sparse(const fs::path& path, off_t size, const std::vector<Extent>& extents);
blkcnt_t blocks_of(const fs::path& path);
// Bytes of the blocks a file needs that holds data only in `data` (sorted
// by offset): every block some data touches, once.
off_t bytes_of_blocks(const std::vector<Extent>& data, off_t block);

// Reserves `bytes` of blocks past the file's end (fallocate, keeping its
// size), as another tool may have done. False when it cannot.
bool reserve_past_end(const fs::path& path, off_t bytes);

// The file's extents at or past `from`, as the filesystem maps them
// (FIEMAP), reserved or delayed ones included: their bytes and how many
// there are; -1 where it cannot say (tmpfs).
struct Mapped {
  off_t bytes = -1;
  int extents = -1;
};
Mapped mapped_from(const fs::path& path, off_t from);
// The bytes alone.
off_t bytes_mapped_from(const fs::path& path, off_t from);

// The end of the block of `unit` bytes that holds the byte before `at`.
inline off_t round_up(off_t at, off_t unit) { return (at + unit - 1) / unit * unit; }

// Where the file's data lies outside the blocks of `block` bytes that
// `held` touches, as its filesystem tells by SEEK_DATA and SEEK_HOLE;
// empty when nowhere.
std::string data_outside(const fs::path& file, const std::vector<Extent>& held, off_t block);

// What a failed copy may leave in DST: the source's first bytes, then old
// bytes of DST, or zeros where old ones were given up, and no longer than
// the longer of its old length and the source's bytes it starts with (so
// it never looks complete), unless `cut_refused` (no cut could bring it
// back). `old` is DST's content before the run, empty for a new file.
// Empty when `left` is such; otherwise what is wrong.
std::string wrong_after_failure(const std::string& left, const std::string& source,
                                const std::string& old, bool cut_refused = false);

// A fresh directory per test, removed afterwards whether the test passed
// or not. Open to everybody, so that a test may run dravel as nobody inside
// it.
class DravelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Outcome dravel(std::vector<std::string> args) { return run({.args = std::move(args)}, dir_); }
  Outcome dravel(Invocation how) { return run(how, dir_); }
  fs::path path(const std::string& name) const { return dir_ / name; }

  // Holds the temporary directory's lock until the test ends. A test that
  // writes gigabytes, or one that counts what the disk writes, takes it:
  // suites run side by side on one machine (CI's checks, one suite per
  // processor) then run those one at a time, so that none slows another
  // past a time limit or makes the flusher write back another's files.
  // The lock is the directory's own: nothing is left behind.
  void hold_the_disk();

  fs::path dir_;

 private:
  int disk_ = -1;
};

// A test that injects faults with strace: skipped, saying so, where
// strace cannot trace.
class StraceTest : public DravelTest {
 protected:
  void SetUp() override;
};

inline std::string progress(const std::string& src, const std::string& dst) {
  return "Copying " + src + " to " + dst + " ...  ";
}

}  // namespace dravel_test
