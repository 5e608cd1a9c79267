// Corners of the copy that few runs reach: a standard descriptor closed at
// start and named as DST, in-kernel copies refused mid-way, the last bytes
// of a short block while zeros are looked at, data that does not start on
// a block of DST, a clone whose source cannot be asked again, lengths asked
// without statx, a seek of DST or the end of SRC that fails, old blocks
// past DST's end in more extents than one question maps, and old bytes
// under a hole that no way frees. Each is reached on purpose: the trace
// shows the call the case is about, and where strace numbers a call, the
// number comes from a trace of the same run without the fault.

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "fusemount.hpp"
#include "harness.hpp"
#include "loopfs.hpp"
#include "views.hpp"

namespace dravel_test {
namespace {

// ---- reading a trace ------------------------------------------------------

// strace following dravel, its log in `log`, counting only the calls on
// `paths`, and showing the file of each descriptor (-y: "3</dir/src>"), so
// that a call can be told to be on SRC or on DST.
std::vector<std::string> traced(const fs::path& log, const std::vector<fs::path>& paths,
                                const std::vector<std::string>& options = {}) {
  std::vector<std::string> words = strace_tracing(log, paths, options);
  words.insert(words.begin() + 1, "-y");
  return words;
}

// One call of a log: its name and its text from the opening parenthesis
// ("(3</dir/src>, 0, SEEK_END) = 4194304").
struct Traced {
  std::string name;
  std::string text;
};

std::vector<Traced> calls_of(const std::string& log) {
  std::vector<Traced> calls;
  std::string_view rest = log;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    line.remove_prefix(std::min(line.find_first_not_of("0123456789 "), line.size()));
    const std::size_t paren = line.find('(');
    if (paren == 0 || paren == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, paren);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string_view::npos)
      continue;
    calls.push_back({std::string(name), std::string(line.substr(paren))});
  }
  return calls;
}

// Whether the call's first argument is a descriptor of the file `name`.
bool on_file(const Traced& call, const std::string& name) {
  const std::size_t close = call.text.find('>');
  const std::size_t comma = call.text.find_first_of(",)");
  return close != std::string::npos && close < comma &&
         std::string_view(call.text).substr(0, close + 1).ends_with("/" + name + ">");
}

// strace marks an injected call "(INJECTED)", followed by "(DELAYED)"
// where it was held too.
bool injected(const Traced& call) { return call.text.find(" (INJECTED)") != std::string::npos; }

// The number strace's when= gives the call at `index`: it counts the calls
// of each name on their own.
int place_of(const std::vector<Traced>& calls, std::size_t index) {
  return static_cast<int>(
      std::count_if(calls.begin(), calls.begin() + static_cast<long>(index) + 1,
                    [&](const Traced& c) { return c.name == calls[index].name; }));
}

// The log, for a failure message.
std::string shown(const fs::path& log) { return "strace's log:\n" + read_file(log); }

// The number after "key=" in a call's text, or -1.
long long number_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key + "=");
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + key.size() + 1, nullptr, 10);
}

// What the call returned: the number after its last " = ".
long long result_of(const Traced& call) {
  const std::size_t at = call.text.rfind(" = ");
  return at == std::string::npos ? -1 : std::strtoll(call.text.c_str() + at + 3, nullptr, 10);
}

// The calls that ask a file's status by its descriptor. A C library may
// make fstat(3) a statx(2) first, then, where that is refused, an
// fstatat64(2) (musl on 32-bit processors): sys::fstat names them all;
// these are the same but statx, which a kernel may lack.
const Syscall fstat_calls{"fstat", "fstat64", "newfstatat", "fstatat64"};

// ---- what a file holds ------------------------------------------------------

void set_mtime(const fs::path& file, std::time_t seconds, long nanoseconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0)
      << file << ": " << std::strerror(errno);
}

bool reserve_at(const fs::path& file, off_t offset, off_t length) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  const bool reserved = fd >= 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0;
  if (fd >= 0) ::close(fd);
  return reserved;
}

// A file of `size` bytes: `bytes` at `offset`, holes elsewhere.
void write_at(const fs::path& file, off_t size, off_t offset, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// ---- a. a closed standard descriptor named as DST ------------------------

// dravel fills a standard descriptor closed at start before it opens a
// file: otherwise SRC would take that number, and DST named by it
// (/dev/stderr, /proc/self/fd/2) would be SRC itself, made 0755. Filled,
// the name is /dev/null, which takes the bytes and keeps its mode.
struct ClosedCase {
  const char* name;
  std::vector<int> closed;
  const char* dst;
  bool progress_shown;  // standard output open: the progress line and "done."
  friend void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }
};

class ClosedStandardDescriptorTest : public DravelTest,
                                     public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedStandardDescriptorTest, SourceKeepsItsModeAndBytes) {
  const ClosedCase& c = GetParam();
  // An emulator opens files of its own (the program it runs) before the
  // program starts: a closed number would be the emulator's, and DST named
  // by it the tested program's own file.
  if (!tested_runner().empty())
    GTEST_SKIP() << "under an emulator, the emulator's own files take a closed descriptor";
  const std::string data = pattern_bytes(70000, 31);
  write_file(path("f"), data, 0644);

  const Outcome r = dravel({.args = {"f", c.dst}, .closed = c.closed});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, c.progress_shown ? progress("f", c.dst) + "done.\n" : "");
  EXPECT_EQ(mode_of(path("f")), 0644U) << "SRC was taken for the descriptor DST names";
  EXPECT_TRUE(read_file(path("f")) == data) << "SRC's bytes changed";
}

INSTANTIATE_TEST_SUITE_P(
    Named, ClosedStandardDescriptorTest,
    ::testing::Values(ClosedCase{"stderr", {2}, "/dev/stderr", true},
                      ClosedCase{"stdout", {1}, "/dev/stdout", false},
                      ClosedCase{"stdin", {0}, "/dev/stdin", true},
                      ClosedCase{"all_three_dst_stderr", {0, 1, 2}, "/dev/stderr", false},
                      ClosedCase{"stdin_and_stderr_dst_fd_2", {0, 2}, "/proc/self/fd/2", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- b. copy_file_range refused ------------------------------------------

// Any refusal of the in-kernel copy, at the first call or after bytes have
// moved, hands the rest to read(2) and write(2) from where it stopped: the
// copy is exact, no refusal is a failure, and sendfile(2) is never called.
// Where bytes have moved, the first call has copied all SRC had; SRC then
// grows while the next call waits (strace holds it 2 s), so that read and
// write have bytes left to move.
struct RefusalCase {
  const char* name;
  const char* error;
  bool after_bytes;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedKernelCopyTest : public StraceTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedKernelCopyTest, ReadAndWriteGoOnWhereItStopped) {
  const RefusalCase& c = GetParam();
  const std::string first = pattern_bytes(3 * 131072 + 4321, 41);
  const std::string more = c.after_bytes ? pattern_bytes(2 * 131072 + 777, 42) : "";
  write_file(path("src"), first);
  const fs::path log = path("trace");
  const std::string refusal =
      std::string("error=") + c.error + (c.after_bytes ? ":delay_enter=2000000:when=2+" : "");
  // Grows SRC once the first call has put its bytes in DST.
  std::optional<Helper> grower;
  if (c.after_bytes) {
    grower.emplace([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
      std::error_code ec;
      while (fs::file_size(path("dst"), ec) != first.size() || ec) {
        if (std::chrono::steady_clock::now() > deadline) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
      }
      std::ofstream(path("src"), std::ios::app | std::ios::binary) << more;
      return 0;
    });
  }

  const Outcome r = dravel({.args = {"src", "dst"},
                            .wrapper = traced(log, {path("src"), path("dst")},
                                              {"inject=" + sys::copy_file_range(refusal)})});

  if (grower) {
    ASSERT_EQ(grower->finish(std::chrono::seconds{5}), 0) << "SRC never grew";
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(path("dst")) == first + more) << "DST differs from SRC";
  EXPECT_EQ(mode_of(path("dst")), 0755U);
  // What moved after the refusal moved by read and write, once.
  const std::vector<Traced> calls = calls_of(read_file(log));
  const auto refused = std::find_if(calls.begin(), calls.end(), [](const Traced& t) {
    return sys::copy_file_range.named(t.name) && injected(t);
  });
  ASSERT_NE(refused, calls.end()) << "copy_file_range was never refused; " << shown(log);
  long long by_kernel = 0;
  long long by_write = 0;
  for (auto t = calls.begin(); t != calls.end(); ++t) {
    EXPECT_FALSE(sys::sendfile.named(t->name)) << "sendfile" << t->text;
    if (sys::copy_file_range.named(t->name) && !injected(*t)) {
      EXPECT_LT(t, refused) << "copy_file_range after its refusal: " << t->text;
      by_kernel += std::max(0LL, result_of(*t));
    }
    if (sys::write.named(t->name) && on_file(*t, "dst")) by_write += std::max(0LL, result_of(*t));
  }
  EXPECT_EQ(by_write, static_cast<long long>(first.size() + more.size()) - by_kernel)
      << "read and write did not move exactly the bytes the kernel left; " << shown(log);
  if (c.after_bytes) {
    EXPECT_EQ(by_kernel, static_cast<long long>(first.size())) << "the first call moved less";
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedKernelCopyTest,
                         ::testing::Values(RefusalCase{"EOPNOTSUPP_at_once", "EOPNOTSUPP", false},
                                           RefusalCase{"EOVERFLOW_at_once", "EOVERFLOW", false},
                                           RefusalCase{"EXDEV_at_once", "EXDEV", false},
                                           RefusalCase{"EINVAL_at_once", "EINVAL", false},
                                           RefusalCase{"ENOSYS_at_once", "ENOSYS", false},
                                           RefusalCase{"EPERM_at_once", "EPERM", false},
                                           RefusalCase{"EBADF_at_once", "EBADF", false},
                                           RefusalCase{"ETXTBSY_at_once", "ETXTBSY", false},
                                           RefusalCase{"EISDIR_at_once", "EISDIR", false},
                                           RefusalCase{"EOPNOTSUPP_after_bytes", "EOPNOTSUPP",
                                                       true},
                                           RefusalCase{"EOVERFLOW_after_bytes", "EOVERFLOW", true},
                                           RefusalCase{"EIO_after_bytes", "EIO", true},
                                           RefusalCase{"ENOSPC_after_bytes", "ENOSPC", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- c. the last bytes of a short block, looked at ----------------------

// A source whose filesystem shows its holes as data is read and looked at,
// each block of zeros left a hole. Its last block may be short: "\0\0X"
// after a MiB of hole is a block of three bytes, whose X must be seen, not
// taken for a zero. DST on ext4 with 1 KiB blocks, so that the MiB of
// zeros is many blocks, and the last one short.
enum class HidingView { fusefix, bindfs };

struct ShortBlockCase {
  const char* name;
  HidingView view;
  off_t old_size;  // of an existing DST; -1: none
  friend void PrintTo(const ShortBlockCase& c, std::ostream* os) { *os << c.name; }
};

class ShortLastBlockTest : public OnFsTest, public ::testing::WithParamInterface<ShortBlockCase> {};

TEST_P(ShortLastBlockTest, ItsLastBytesAreCopied) {
  const ShortBlockCase& c = GetParam();
  if (c.view == HidingView::fusefix) {
    if (const std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;
  }
  use_shared(FsKind::ext4_1k);
  if (IsSkipped()) return;
  ASSERT_EQ(fs_->block_size(), 1024);
  const fs::path backing = path("backing");
  const fs::path mnt = path("mnt");
  fs::create_directories(backing);
  fs::create_directories(mnt);
  const off_t size = MiB + 3;
  write_at(backing / "src", size, MiB, std::string("\0\0X", 3));
  const std::string source = read_file(backing / "src");
  std::string old;
  if (c.old_size >= 0) {
    old = pattern_bytes(static_cast<std::size_t>(c.old_size), 32);
    write_file(on("dst"), old);
  }
  std::optional<FuseMount> fuse;
  std::unique_ptr<PrivateMounts> bind;
  fs::path src;
  if (c.view == HidingView::fusefix) {
    fuse.emplace(backing, mnt, std::vector<std::string>{"--hide-holes"});
    ASSERT_EQ(fuse->why_not(), "");
    src = fuse->at("src");
  } else {
    bind = bindfs_view(backing, mnt);
    if (bind == nullptr) GTEST_SKIP() << "bindfs cannot be mounted here";
    src = bind->at(mnt / "src");
  }
  // The view holds few blocks, and reports its hole as data.
  const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << src << ": " << std::strerror(errno);
  struct stat st = {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  EXPECT_LT(st.st_blocks * 512, size) << "SRC has no hole";
  EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_HOLE), size) << "the view reports SRC's hole";
  ::close(fd);

  const Outcome r = dravel_on({.args = {src.string(), "dst"}});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(src.string(), "dst") + "done.\n");
  const std::string left = read_file(on("dst"));
  EXPECT_TRUE(left == source) << "DST differs from SRC; its last 3 bytes: "
                              << ::testing::PrintToString(left.substr(left.size() - 3));
  fs_->sync();
  EXPECT_EQ(data_outside(on("dst"), {{MiB, 3}}, 1024), "");
}

INSTANTIATE_TEST_SUITE_P(
    Views, ShortLastBlockTest,
    ::testing::Values(ShortBlockCase{"fusefix_new", HidingView::fusefix, -1},
                      ShortBlockCase{"fusefix_over_as_long", HidingView::fusefix, MiB + 3},
                      ShortBlockCase{"fusefix_over_longer", HidingView::fusefix, 2 * MiB},
                      ShortBlockCase{"bindfs_new", HidingView::bindfs, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- d. SRC unknown right after a clone ----------------------------------

// After a clone SRC is asked again whether it changed. Where that question
// fails, the run fails, naming SRC, the file asked. The question is the
// first stat of SRC after the FICLONE, as a run without the fault shows.
struct CloneStatCase {
  const char* name;
  FsKind kind;
  off_t old_size;  // of an existing DST; -1: none
  friend void PrintTo(const CloneStatCase& c, std::ostream* os) { *os << c.name; }
};

class ClonedSourceUnknownTest : public OnFsTest,
                                public ::testing::WithParamInterface<CloneStatCase> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (!strace_works()) GTEST_SKIP() << why_strace_cannot();
    use_shared(GetParam().kind);
  }
};

TEST_P(ClonedSourceUnknownTest, PanicNamesTheSource) {
  const CloneStatCase& c = GetParam();
  const std::string data = pattern_bytes(300000, 51);
  const std::string old =
      c.old_size >= 0 ? pattern_bytes(static_cast<std::size_t>(c.old_size), 52) : "";
  const auto set_up = [&] {
    write_file(on("src"), data);
    fs::remove(on("dst"));
    if (c.old_size >= 0) write_file(on("dst"), old);
  };
  const std::vector<fs::path> files = {on("src"), on("dst")};
  const fs::path log = path("trace");
  set_up();
  const Outcome clean = dravel_on({.args = {"src", "dst"}, .wrapper = traced(log, files)});
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::vector<Traced> calls = calls_of(read_file(log));
  const auto cloned = [](const Traced& t) {
    return sys::ioctl.named(t.name) && t.text.find("FICLONE") != std::string::npos &&
           result_of(t) == 0;
  };
  const auto clone = std::find_if(calls.begin(), calls.end(), cloned);
  if (clone == calls.end() && !tested_runner().empty())
    GTEST_SKIP() << "no clone through the emulator here";
  ASSERT_NE(clone, calls.end()) << "no clone; " << shown(log);
  const auto asked = std::find_if(clone, calls.end(), [](const Traced& t) {
    return sys::fstat.named(t.name) && on_file(t, "src");
  });
  ASSERT_NE(asked, calls.end()) << "SRC is not asked again after the clone; " << shown(log);
  const Syscall question{asked->name.c_str()};
  const int when = place_of(calls, static_cast<std::size_t>(asked - calls.begin()));

  set_up();
  const Outcome r = dravel_on(
      {.args = {"src", "dst"},
       .wrapper =
           traced(log, files, {"inject=" + question("error=EIO:when=" + std::to_string(when))})});

  const std::vector<Traced> faulted = calls_of(read_file(log));
  const auto hit = std::find_if(faulted.begin(), faulted.end(), injected);
  ASSERT_NE(hit, faulted.end()) << "the question never failed; " << shown(log);
  EXPECT_TRUE(on_file(*hit, "src")) << hit->name << hit->text;
  EXPECT_TRUE(std::any_of(faulted.begin(), hit, cloned)) << "it failed before the clone";
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress("src", "dst"));
  EXPECT_EQ(r.err, "panic: read src: input/output error\n");
  EXPECT_EQ(wrong_after_failure(read_file(on("dst")), data, old), "");
  EXPECT_TRUE(read_file(on("src")) == data) << "SRC changed";
}

INSTANTIATE_TEST_SUITE_P(CopyOnWrite, ClonedSourceUnknownTest,
                         ::testing::Values(CloneStatCase{"xfs_new", FsKind::xfs, -1},
                                           CloneStatCase{"xfs_over_longer", FsKind::xfs, 500000},
                                           CloneStatCase{"btrfs_new", FsKind::btrfs, -1},
                                           CloneStatCase{"btrfs_over_shorter", FsKind::btrfs,
                                                         1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- e. data off DST's blocks, zeros looked at ----------------------------

// SRC's blocks are 1 KiB, DST's 4 KiB: SRC's first range ends 1 KiB in,
// no boundary of DST's blocks, and the next is read from there. It holds
// data, then blocks of zeros, which must still be judged in DST's blocks
// counted from the file's start: those after the data stay holes. The
// range holds them as zeros written on ext4, or as the rest of the file
// from a view that shows its next data 512 bytes early, inside a hole,
// and a hole right there, so that the rest is taken for data.
enum class OffBlock { zeros_written, data_shown_early };
void PrintTo(OffBlock o, std::ostream* os) {
  *os << (o == OffBlock::zeros_written ? "zeros_written" : "data_shown_early");
}

class UnalignedDataTest : public OnFsTest, public ::testing::WithParamInterface<OffBlock> {};

TEST_P(UnalignedDataTest, BlocksOfZerosAfterItStayHoles) {
  const bool view = GetParam() == OffBlock::data_shown_early;
  if (view) {
    if (const std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;
  }
  use_shared(FsKind::ext4_1k);
  if (IsSkipped()) return;
  ASSERT_EQ(fs_->block_size(), 1024);
  struct stat dir_st = {};
  ASSERT_EQ(::stat(dir_.c_str(), &dir_st), 0);
  if (dir_st.st_blksize != 4096)
    GTEST_SKIP() << dir_ << " has blocks of " << dir_st.st_blksize << " bytes, not 4 KiB";
  const fs::path backing = on("backing");
  const fs::path mnt = path("mnt");
  fs::create_directories(backing);
  fs::create_directories(mnt);
  const std::vector<Extent> data = {{0, 1000}, {2100, 100}, {768 * KiB + 10, 1000}};
  make_sparse(backing / "src", MiB, data);
  if (!view) {
    std::fstream(backing / "src", std::ios::in | std::ios::out | std::ios::binary).seekp(2200)
        << std::string(64 * KiB - 2200, '\0');
  }
  const std::string source = read_file(backing / "src");
  std::optional<FuseMount> fuse;
  fs::path src = backing / "src";
  if (view) {
    fuse.emplace(backing, mnt, std::vector<std::string>{"--data-early=512"});
    ASSERT_EQ(fuse->why_not(), "");
    src = fuse->at("src");
  }
  // What SRC's filesystem says of its ranges.
  const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << src << ": " << std::strerror(errno);
  EXPECT_EQ(::lseek(fd, 0, SEEK_HOLE), 1024) << "the first range does not end 1 KiB in";
  const off_t next = view ? 1536 : 2048;
  EXPECT_EQ(::lseek(fd, 1024, SEEK_DATA), next);
  EXPECT_EQ(::lseek(fd, next, SEEK_HOLE), view ? next : 64 * KiB);
  ::close(fd);

  const Outcome r = dravel({src.string(), "dst"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(src.string(), "dst") + "done.\n");
  EXPECT_TRUE(read_file(path("dst")) == source) << "DST differs from SRC";
  EXPECT_EQ(data_outside(path("dst"), data, 4096), "");
}

INSTANTIATE_TEST_SUITE_P(Ranges, UnalignedDataTest,
                         ::testing::Values(OffBlock::zeros_written, OffBlock::data_shown_early),
                         [](const auto& info) {
                           return std::string(info.param == OffBlock::zeros_written
                                                  ? "zeros_written_on_ext4"
                                                  : "view_shows_data_early");
                         });

// ---- f. lengths asked without statx --------------------------------------

// Where DST may be SRC seen another way (one of them is reached through a
// FUSE view), the program asks both files' lengths and times past the
// view's cache; a kernel without statx (ENOSYS) gets fstat asked instead,
// which must answer as well: the two files here are two, and a punch
// refused, DST is cut at the hole as any other file would be, its holes
// left holes, and cut to SRC's length. Files it could not tell apart would
// never be cut: zeros written in the holes, a longer DST left long. The
// two are as long, or the view's is the shorter.
enum class ViewSide { src, dst };

struct StatxCase {
  const char* name;
  ViewSide view;  // which of the two is reached through the FUSE view
  off_t dst_size;
  friend void PrintTo(const StatxCase& c, std::ostream* os) { *os << c.name; }
};

class LengthWithoutStatxTest : public StraceTest,
                               public ::testing::WithParamInterface<StatxCase> {};

TEST_P(LengthWithoutStatxTest, FstatTellsIt) {
  const StatxCase& c = GetParam();
  if (const std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;
  const fs::path backing = path("backing");
  const fs::path mnt = path("mnt");
  fs::create_directories(backing);
  fs::create_directories(mnt);
  const fs::path src_file = (c.view == ViewSide::src ? backing : dir_) / "src";
  const fs::path dst_file = (c.view == ViewSide::dst ? backing : dir_) / "dst";
  const std::vector<Extent> data = {{0, 64 * KiB}, {MiB, 64 * KiB}};
  make_sparse(src_file, 2 * MiB, data);
  write_file(dst_file, pattern_bytes(static_cast<std::size_t>(c.dst_size), 71));
  // DST was written a second and a half before SRC: the two files, asked,
  // look unlike whatever their lengths. Written within one clock tick, they
  // could show one time. Not within one second: qemu-user gives a 32-bit
  // Arm program's fstat no fraction of a second, and a time told to the
  // second alone is compared to the second.
  const std::time_t second = std::time(nullptr) - 3600;
  set_mtime(src_file, second, 600000000);
  set_mtime(dst_file, second - 1, 100000000);
  const FuseMount fuse(backing, mnt, {});
  ASSERT_EQ(fuse.why_not(), "");
  const fs::path src = c.view == ViewSide::src ? fuse.at("src") : src_file;
  const fs::path dst = c.view == ViewSide::dst ? fuse.at("dst") : dst_file;
  ASSERT_NE(device_of(fuse.at("")), device_of(backing)) << "the fixture is not mounted";
  const fs::path log = path("trace");
  const Syscall statx{"statx"};

  const Outcome r = dravel({.args = {src.string(), dst.string()},
                            .wrapper = traced(log, {src, dst},
                                              {"inject=" + statx("error=ENOSYS"),
                                               "inject=" + sys::fallocate("error=EOPNOTSUPP")})});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(src.string(), dst.string()) + "done.\n");
  EXPECT_TRUE(read_file(dst_file) == read_file(src_file)) << "DST differs from SRC";
  EXPECT_EQ(data_outside(dst_file, data, 4096), "") << shown(log);
  const std::vector<Traced> calls = calls_of(read_file(log));
  EXPECT_TRUE(
      std::any_of(calls.begin(), calls.end(),
                  [](const Traced& t) { return sys::fallocate.named(t.name) && injected(t); }))
      << "no punch was refused; " << shown(log);
  // Each length asked of statx was asked of fstat next.
  for (const char* file : {"src", "dst"}) {
    const auto refused = std::find_if(calls.begin(), calls.end(), [&](const Traced& t) {
      return statx.named(t.name) && on_file(t, file) && injected(t);
    });
    ASSERT_NE(refused, calls.end()) << file << "'s length was never asked of statx; " << shown(log);
    EXPECT_TRUE(std::any_of(refused, calls.end(),
                            [&](const Traced& t) {
                              return fstat_calls.named(t.name) && on_file(t, file) &&
                                     result_of(t) == 0;
                            }))
        << file << "'s length was not asked of fstat after statx failed; " << shown(log);
  }
}

INSTANTIATE_TEST_SUITE_P(Views, LengthWithoutStatxTest,
                         ::testing::Values(StatxCase{"dst_view_as_long", ViewSide::dst, 2 * MiB},
                                           StatxCase{"src_view_as_long", ViewSide::src, 2 * MiB},
                                           StatxCase{"dst_view_shorter", ViewSide::dst, 1536 * KiB},
                                           StatxCase{"src_view_shorter", ViewSide::src, 3 * MiB}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two files of one length and one time, to the nanosecond (two written
// within one tick of the clock), one of them reached through a FUSE view:
// their bytes tell them apart, and DST, whose filesystem refuses to punch,
// is cut at SRC's holes as any other file would be, its holes left holes.
// Taken for one file, it would never be cut: zeros written in the holes.
TEST_F(DravelTest, FilesOfOneTimeAreToldApartByTheirBytes) {
  if (const std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;
  const fs::path backing = path("backing");
  const fs::path mnt = path("mnt");
  fs::create_directories(backing);
  fs::create_directories(mnt);
  const fs::path src = path("src");
  const fs::path dst_file = backing / "dst";
  const std::vector<Extent> data = {{0, 64 * KiB}, {MiB, 64 * KiB}};
  make_sparse(src, 2 * MiB, data);
  write_file(dst_file, pattern_bytes(2 * MiB, 81));
  const std::time_t second = std::time(nullptr) - 3600;
  set_mtime(src, second, 123456789);
  set_mtime(dst_file, second, 123456789);
  const FuseMount fuse(backing, mnt, {"--refuse-punch"});
  ASSERT_EQ(fuse.why_not(), "");
  ASSERT_NE(device_of(fuse.at("")), device_of(backing)) << "the fixture is not mounted";
  ASSERT_EQ(misbehaviour_missing("--refuse-punch", fuse.at("probe")), "");
  const fs::path dst = fuse.at("dst");

  const Outcome r = dravel({src.string(), dst.string()});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(src.string(), dst.string()) + "done.\n");
  EXPECT_TRUE(read_file(dst_file) == read_file(src)) << "DST differs from SRC";
  EXPECT_EQ(data_outside(dst_file, data, 4096), "") << "zeros written where SRC has holes";
}

// The same, but the two begin alike: a DST that holds SRC's bytes, length
// and time, as a copy kept with its time (cp -p) does, while SRC, seen
// through a FUSE view, is cut shorter as it is read. Taken for one file,
// DST is not cut ahead; once their lengths differ they are two, and DST
// ends where SRC's bytes did, not at its old length with bytes SRC no
// longer has.
TEST_F(DravelTest, FilesThatStopShowingOneLengthAreTwo) {
  if (const std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;
  const fs::path backing = path("backing");
  const fs::path mnt = path("mnt");
  fs::create_directories(backing);
  fs::create_directories(mnt);
  const std::string bytes = pattern_bytes(600000, 82);
  const fs::path src_file = backing / "src";
  const fs::path dst = path("dst");
  write_file(src_file, bytes);
  write_file(dst, bytes);
  const std::time_t second = std::time(nullptr) - 3600;
  set_mtime(src_file, second, 987654321);
  set_mtime(dst, second, 987654321);
  const FuseMount fuse(backing, mnt, {"--resize-at-read=2:300000"});
  ASSERT_EQ(fuse.why_not(), "");
  ASSERT_NE(device_of(fuse.at("")), device_of(backing)) << "the fixture is not mounted";
  const fs::path src = fuse.at("src");

  const Outcome r = dravel({src.string(), dst.string()});

  ASSERT_EQ(fs::file_size(src_file), 300000U) << "the source was not cut as it was read";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(src.string(), dst.string()) + "done.\n");
  EXPECT_EQ(fs::file_size(dst), 300000U) << "DST does not end where SRC's bytes did";
  EXPECT_TRUE(read_file(dst) == bytes.substr(0, 300000)) << "DST's bytes differ from SRC's";
}

// ---- g. a seek of DST failing while zeros are looked at -------------------

// SRC's ranges are read and their zeros looked at; the seek of DST to the
// first run of data fails. That is DST's failure, and DST is left as any
// failed copy leaves it. The seek is the first one of DST after a read of
// SRC, as a run without the fault shows.
class DestinationSeekFailsTest : public StraceTest, public ::testing::WithParamInterface<off_t> {};

TEST_P(DestinationSeekFailsTest, PanicNamesTheDestination) {
  const off_t old_size = GetParam();
  make_sparse(path("src"), MiB, {{256 * KiB, 100 * KiB}, {MiB - 4 * KiB, 4 * KiB}});
  if (blocks_of(path("src")) * 512 >= MiB) GTEST_SKIP() << dir_ << " keeps no holes";
  const std::string source = read_file(path("src"));
  const std::string old =
      old_size >= 0 ? pattern_bytes(static_cast<std::size_t>(old_size), 72) : "";
  const auto set_up = [&] {
    fs::remove(path("dst"));
    if (old_size >= 0) write_file(path("dst"), old);
  };
  const std::vector<fs::path> files = {path("src"), path("dst")};
  const fs::path log = path("trace");
  set_up();
  const Outcome clean = dravel({.args = {"src", "dst"}, .wrapper = traced(log, files)});
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::vector<Traced> calls = calls_of(read_file(log));
  const auto first_read = std::find_if(calls.begin(), calls.end(), [](const Traced& t) {
    return sys::read.named(t.name) && on_file(t, "src") && result_of(t) > 0;
  });
  ASSERT_NE(first_read, calls.end()) << "SRC was never read; " << shown(log);
  const auto seek = std::find_if(first_read, calls.end(), [](const Traced& t) {
    return sys::lseek.named(t.name) && on_file(t, "dst");
  });
  ASSERT_NE(seek, calls.end()) << "DST was never sought after a read; " << shown(log);
  const Syscall seek_call{seek->name.c_str()};
  const int when = place_of(calls, static_cast<std::size_t>(seek - calls.begin()));

  set_up();
  const Outcome r =
      dravel({.args = {"src", "dst"},
              .wrapper = traced(
                  log, files, {"inject=" + seek_call("error=EIO:when=" + std::to_string(when))})});

  const std::vector<Traced> faulted = calls_of(read_file(log));
  const auto hit = std::find_if(faulted.begin(), faulted.end(), injected);
  ASSERT_NE(hit, faulted.end()) << "the seek never failed; " << shown(log);
  EXPECT_TRUE(on_file(*hit, "dst")) << hit->name << hit->text;
  EXPECT_FALSE(std::any_of(faulted.begin(), faulted.end(),
                           [](const Traced& t) {
                             return sys::copy_file_range.named(t.name) ||
                                    sys::sendfile.named(t.name);
                           }))
      << "the bytes were not read; " << shown(log);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress("src", "dst"));
  EXPECT_EQ(r.err, "panic: write dst: input/output error\n");
  EXPECT_EQ(wrong_after_failure(read_file(path("dst")), source, old), "");
}

INSTANTIATE_TEST_SUITE_P(OldDestinations, DestinationSeekFailsTest,
                         ::testing::Values(off_t{-1}, 300 * KiB, 2 * MiB), [](const auto& info) {
                           return info.param < 0            ? std::string("new")
                                  : info.param < 1024 * KiB ? std::string("over_shorter")
                                                            : std::string("over_longer");
                         });

// ---- h. many extents past an old DST's end --------------------------------

// Another tool reserved twelve separate ranges past DST's end (fallocate
// -n): more than one question of the filesystem's map returns (the
// program asks for a few at a time), so it must ask again from where the
// answer ended. None is left after the copy, whichever way it went.
enum class Way { stream, sparse, clone };

struct PastEndCase {
  const char* name;
  FsKind kind;
  Way way;
  friend void PrintTo(const PastEndCase& c, std::ostream* os) { *os << c.name; }
};

class ManyExtentsPastTheEndTest : public OnFsTest,
                                  public ::testing::WithParamInterface<PastEndCase> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (!strace_works()) GTEST_SKIP() << why_strace_cannot();
    use_shared(GetParam().kind);
  }
};

TEST_P(ManyExtentsPastTheEndTest, NoneIsLeft) {
  const PastEndCase& c = GetParam();
  const fs::path src = c.way == Way::clone ? on("src") : path("src");
  if (c.way == Way::sparse) {
    make_sparse(src, 2 * MiB, {{0, 64 * KiB}, {MiB, 64 * KiB}});
  } else {
    write_file(src, pattern_bytes(300000, 81));
  }
  if (c.way != Way::clone) {
    ASSERT_NE(device_of(src), device_of(on(""))) << "SRC on DST's filesystem would be cloned";
  }
  const std::string source = read_file(src);
  write_file(on("dst"), pattern_bytes(5000, 82));
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(reserve_at(on("dst"), 16 * MiB + i * 128 * KiB, 64 * KiB)) << "range " << i;
  }
  const off_t block = fs_->block_size();
  ASSERT_GE(mapped_from(on("dst"), round_up(5000, block)).extents, 10) << "the reservations merged";
  const fs::path log = path("trace");

  const Outcome r = dravel_on({.args = {src.string(), "dst"},
                               .wrapper = traced(log, {on("dst")}, {"trace=" + sys::ioctl.set()})});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(src.string(), "dst") + "done.\n");
  EXPECT_TRUE(read_file(on("dst")) == source) << "DST differs from SRC";
  fs_->sync();
  const off_t end = round_up(static_cast<off_t>(source.size()), block);
  EXPECT_EQ(bytes_mapped_from(on("dst"), end), 0) << "blocks left past the end";
  EXPECT_EQ(mapped_from(on("dst"), end).extents, 0) << "extents left past the end";
  // A full answer was followed by a question further on.
  std::vector<Traced> maps;
  for (const Traced& t : calls_of(read_file(log))) {
    if (sys::ioctl.named(t.name) && t.text.find("FS_IOC_FIEMAP") != std::string::npos)
      maps.push_back(t);
  }
  bool asked_on = false;
  for (std::size_t i = 0; i + 1 < maps.size(); ++i) {
    const long long count = number_after(maps[i].text, "fm_extent_count");
    asked_on = asked_on || (count > 0 && number_after(maps[i].text, "fm_mapped_extents") == count &&
                            number_after(maps[i + 1].text, "fm_start") >
                                number_after(maps[i].text, "fm_start"));
  }
  EXPECT_TRUE(asked_on) << "the map was never asked past a full answer; " << shown(log);
}

INSTANTIATE_TEST_SUITE_P(Ways, ManyExtentsPastTheEndTest,
                         ::testing::Values(PastEndCase{"ext4_stream", FsKind::ext4, Way::stream},
                                           PastEndCase{"ext4_sparse", FsKind::ext4, Way::sparse},
                                           PastEndCase{"xfs_stream", FsKind::xfs, Way::stream},
                                           PastEndCase{"xfs_clone", FsKind::xfs, Way::clone},
                                           PastEndCase{"btrfs_clone", FsKind::btrfs, Way::clone}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- i. the end of a sparse SRC unknown -----------------------------------

// SRC ends in a hole: once no data is left, its end is asked (SEEK_END).
// From that question on every seek of SRC fails: the run fails naming SRC,
// and DST is left as any failed copy leaves it. The question is the first
// SEEK_END of SRC, as a run without the fault shows.
class SourceEndUnknownTest : public StraceTest, public ::testing::WithParamInterface<off_t> {};

TEST_P(SourceEndUnknownTest, PanicNamesTheSource) {
  const off_t old_size = GetParam();
  make_sparse(path("src"), 4 * MiB, {{0, 100000}, {MiB, 50000}});
  if (blocks_of(path("src")) * 512 >= 4 * MiB) GTEST_SKIP() << dir_ << " keeps no holes";
  const std::string source = read_file(path("src"));
  const std::string old =
      old_size >= 0 ? pattern_bytes(static_cast<std::size_t>(old_size), 91) : "";
  const auto set_up = [&] {
    fs::remove(path("dst"));
    if (old_size >= 0) write_file(path("dst"), old);
  };
  const fs::path log = path("trace");
  const auto ends = [](const Traced& t) {
    return sys::lseek.named(t.name) && on_file(t, "src") &&
           t.text.find("SEEK_END") != std::string::npos;
  };
  set_up();
  const Outcome clean = dravel({.args = {"src", "dst"}, .wrapper = traced(log, {path("src")})});
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::vector<Traced> calls = calls_of(read_file(log));
  const auto end = std::find_if(calls.begin(), calls.end(), ends);
  ASSERT_NE(end, calls.end()) << "SRC's end was never asked; " << shown(log);
  const Syscall seek{end->name.c_str()};
  const int when = place_of(calls, static_cast<std::size_t>(end - calls.begin()));

  set_up();
  const Outcome r = dravel(
      {.args = {"src", "dst"},
       .wrapper = traced(log, {path("src")},
                         {"inject=" + seek("error=EIO:when=" + std::to_string(when) + "+")})});

  const std::vector<Traced> faulted = calls_of(read_file(log));
  const auto hit = std::find_if(faulted.begin(), faulted.end(), injected);
  ASSERT_NE(hit, faulted.end()) << "no seek failed; " << shown(log);
  EXPECT_TRUE(ends(*hit)) << "the first failure is not the question of the end: " << hit->text;
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress("src", "dst"));
  EXPECT_EQ(r.err, "panic: read src: input/output error\n");
  EXPECT_EQ(wrong_after_failure(read_file(path("dst")), source, old), "");
  EXPECT_TRUE(read_file(path("src")) == source) << "SRC changed";
}

INSTANTIATE_TEST_SUITE_P(OldDestinations, SourceEndUnknownTest,
                         ::testing::Values(off_t{-1}, 2 * MiB, 6 * MiB), [](const auto& info) {
                           return info.param < 0         ? std::string("new")
                                  : info.param < 4 * MiB ? std::string("over_shorter")
                                                         : std::string("over_longer");
                         });

// ---- j. old bytes under a hole that no way frees --------------------------

// SRC is all hole over an old DST as long, full of bytes: they must go.
// The punch may be refused (EOPNOTSUPP, NTFS), then DST is cut there; the
// cut may be refused (EPERM), then zeros are written over them; the write
// may fail (EIO), and then the run fails, naming DST. Each step alone, and
// any two, leave an exact copy, its hole a hole unless both the punch and
// the cut were refused.
struct ClearCase {
  const char* name;
  bool punch_refused;
  bool cut_refused;
  bool write_fails;
  friend void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }
};

class ClearingOldBytesTest : public StraceTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ClearingOldBytesTest, ExactOrAProperFailure) {
  const ClearCase& c = GetParam();
  const off_t size = 2 * MiB;
  make_sparse(path("src"), size, {});
  if (blocks_of(path("src")) != 0) GTEST_SKIP() << dir_ << " keeps no holes";
  const std::string source = read_file(path("src"));
  const std::string old = pattern_bytes(static_cast<std::size_t>(size), 101);
  write_file(path("dst"), old);
  std::vector<std::string> options;
  if (c.punch_refused) options.push_back("inject=" + sys::fallocate("error=EOPNOTSUPP"));
  if (c.cut_refused) options.push_back("inject=" + sys::ftruncate("error=EPERM"));
  if (c.write_fails) options.push_back("inject=" + sys::write("error=EIO"));
  const fs::path log = path("trace");

  const Outcome r =
      dravel({.args = {"src", "dst"}, .wrapper = traced(log, {path("src"), path("dst")}, options)});

  const std::vector<Traced> calls = calls_of(read_file(log));
  const auto failed = [&](const Syscall& call) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const Traced& t) { return call.named(t.name) && injected(t); });
  };
  if (c.punch_refused) {
    EXPECT_TRUE(failed(sys::fallocate)) << "no punch; " << shown(log);
  }
  if (c.punch_refused && c.cut_refused) {
    EXPECT_TRUE(failed(sys::ftruncate)) << "no cut after the punch; " << shown(log);
  }
  const bool all = c.punch_refused && c.cut_refused && c.write_fails;
  if (all) {
    EXPECT_TRUE(failed(sys::write)) << "no zeros written; " << shown(log);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, progress("src", "dst"));
    EXPECT_EQ(r.err, "panic: write dst: input/output error\n");
    EXPECT_EQ(wrong_after_failure(read_file(path("dst")), source, old), "");
    return;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  EXPECT_TRUE(read_file(path("dst")) == source) << "old bytes left under SRC's hole";
  if (!(c.punch_refused && c.cut_refused)) {
    EXPECT_EQ(data_outside(path("dst"), {}, 4096), "") << "the hole was filled";
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, ClearingOldBytesTest,
                         ::testing::Values(ClearCase{"punch", true, false, false},
                                           ClearCase{"cut", false, true, false},
                                           ClearCase{"zeros", false, false, true},
                                           ClearCase{"punch_and_cut", true, true, false},
                                           ClearCase{"punch_and_zeros", true, false, true},
                                           ClearCase{"cut_and_zeros", false, true, true},
                                           ClearCase{"punch_cut_and_zeros", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravel_test
