// Black-box behaviour of dravel: the process is run and only what it prints,
// its status and the files it leaves are checked.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"

namespace dravel_test {
namespace {

constexpr const char* usage =
    "Error: This command requires two arguments.\n"
    "Usage: dravel src dst\n";

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// ---- argument count -------------------------------------------------------

class UsageTest : public DravelTest,
                  public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(UsageTest, PrintsUsageOnStdoutAndTouchesNothing) {
  write_file(path("a"), "data");
  const Outcome r = dravel(GetParam());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, usage);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"a"});
}

INSTANTIATE_TEST_SUITE_P(WrongCounts, UsageTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"a"},
                                           std::vector<std::string>{"a", "b", "c"},
                                           std::vector<std::string>{"a", "b", "c", "d"}));

// ---- successful copies ----------------------------------------------------

// Bytes given as they are, or made when the test runs: every test process
// builds this whole table, and the large ones would cost each of them.
struct Bytes {
  std::string text;
  std::size_t random_size = 0;
  unsigned seed = 1;
  Bytes(const char* t) : text(t) {}             // NOLINT(google-explicit-constructor)
  Bytes(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)
  Bytes(std::size_t size, unsigned s) : random_size(size), seed(s) {}
  std::string make() const { return random_size != 0 ? pattern_bytes(random_size, seed) : text; }
};

struct ContentCase {
  const char* name;
  friend void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }
  Bytes source;
  bool dst_exists;
  Bytes old_dst;
  mode_t old_mode;
};

class ContentTest : public DravelTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(ContentTest, DestinationHoldsExactlyTheSourceBytesWithMode0755) {
  const ContentCase& c = GetParam();
  const std::string source = c.source.make();
  write_file(path("src"), source);
  if (c.dst_exists) {
    write_file(path("dst"), c.old_dst.make(), c.old_mode);
    ASSERT_EQ(mode_of(path("dst")), c.old_mode) << "the old destination did not get its mode";
  }

  const Outcome r = dravel({"src", "dst"});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(path("dst")) == source) << "content differs";
  EXPECT_EQ(mode_of(path("dst")), 0755U);
  EXPECT_TRUE(read_file(path("src")) == source) << "source changed";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ContentTest,
    ::testing::Values(
        ContentCase{"empty", "", false, "", 0}, ContentCase{"text", "hello\n", false, "", 0},
        ContentCase{"binary_with_nuls", std::string("\0a\0\n\r\xff", 6), false, "", 0},
        // Several buffers' worth, and a size that is no multiple of any block.
        ContentCase{"several_buffers", Bytes(3 * 131072 + 17, 1), false, "", 0},
        // Large enough that the destination's blocks are reserved first.
        ContentCase{"megabytes", Bytes(3 * 1048576 + 5, 4), false, "", 0},
        ContentCase{"megabytes_over_longer", Bytes(3 * 1048576 + 5, 5), true, Bytes(5 * 1048576, 6),
                    0644},
        ContentCase{"longer_old_destination_is_cut", "short", true, Bytes(200000, 2), 0644},
        ContentCase{"shorter_old_destination", Bytes(70000, 3), true, "tiny", 0644},
        ContentCase{"empty_source_over_old_content", "", true, "old bytes", 0644},
        ContentCase{"old_mode_0600", "x", true, "y", 0600},
        ContentCase{"old_mode_setuid", "x", true, "y", 04777},
        // 0755 in the permission bits but not in the set-id and sticky
        // bits: root keeps those across a write, so only the mode change
        // clears them.
        ContentCase{"old_mode_setuid_0755", "x", true, "y", 04755},
        ContentCase{"old_mode_setgid_0755", "x", true, "y", 02755},
        ContentCase{"old_mode_sticky_0755", "x", true, "y", 01755},
        ContentCase{"old_mode_already_0755", "new", true, "older", 0755}),
    [](const auto& info) { return std::string(info.param.name); });

// The mode is exactly 0755 whatever the umask, and a umask that takes the
// owner's own write bit must not stop the copy into the file just created.
class UmaskTest : public DravelTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(UmaskTest, NewDestinationIs0755) {
  SKIP_UNLESS_UNPRIVILEGED_RUNS();
  const std::string data = pattern_bytes(5000);
  write_file(path("src"), data, 0644);
  ::chown(dir_.c_str(), nobody_uid, nobody_gid);
  const Outcome r = dravel({.args = {"src", "dst"}, .umask = GetParam(), .unprivileged = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(path("dst")) == data);
  EXPECT_EQ(mode_of(path("dst")), 0755U);
}

INSTANTIATE_TEST_SUITE_P(Umasks, UmaskTest, ::testing::Values(0, 022, 077, 0277, 0777));

TEST_F(DravelTest, PathsArePrintedByteForByte) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"100% done %s %n", "to %d%%"}, {"with  spaces ", " lead"}, {"-rf", "--help"}};
  for (const auto& [src, dst] : names) {
    write_file(path(src), "payload");
    const Outcome r = dravel({src, dst});
    EXPECT_EQ(r.status, 0) << src;
    EXPECT_EQ(r.out, progress(src, dst) + "done.\n");
    EXPECT_EQ(read_file(path(dst)), "payload");
  }
}

TEST_F(DravelTest, AbsolutePathsAndAnotherWorkingDirectory) {
  write_file(path("src"), "abc");
  const std::string src = path("src").string();
  const std::string dst = path("dst").string();
  const Outcome r = dravel({.args = {src, dst}, .cwd = "/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, progress(src, dst) + "done.\n");
  EXPECT_EQ(read_file(path("dst")), "abc");
}

TEST_F(DravelTest, DanglingSymlinkDestinationCreatesItsTarget) {
  write_file(path("src"), "through the link");
  fs::create_symlink("target", path("link"));
  const Outcome r = dravel({"src", "link"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(read_file(path("target")), "through the link");
  EXPECT_EQ(mode_of(path("target")), 0755U);
}

TEST_F(DravelTest, SymlinkToExistingFileWritesTheTarget) {
  write_file(path("src"), "new");
  write_file(path("target"), "old content, longer", 0600);
  fs::create_symlink("target", path("link"));
  const Outcome r = dravel({"src", "link"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(read_file(path("target")), "new");
  EXPECT_EQ(mode_of(path("target")), 0755U);
}

// The destination is written in place: other names of the same file see the
// new bytes.
TEST_F(DravelTest, ExistingDestinationKeepsItsInode) {
  write_file(path("src"), "fresh");
  write_file(path("dst"), "stale stale stale");
  fs::create_hard_link(path("dst"), path("other-name"));
  const Outcome r = dravel({"src", "dst"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(path("other-name")), "fresh");
}

// ---- the same file under two names ---------------------------------------

struct SameFileCase {
  const char* name;
  friend void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }
  const char* dst;
  void (*make)(const fs::path& dir);
};

class SameFileTest : public DravelTest, public ::testing::WithParamInterface<SameFileCase> {};

// The file is left alone but for its mode: an old modification time that
// stays shows that no byte was written, not even the same ones again.
TEST_P(SameFileTest, ContentAndModificationTimeStayAndModeBecomes0755) {
  const std::string data = pattern_bytes(300000, 7);
  write_file(path("src"), data, 0640);
  const timespec old_mtime = {1000000000, 123456789};
  const timespec times[2] = {{0, UTIME_OMIT}, old_mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("src").c_str(), times, 0), 0);
  GetParam().make(dir_);

  const Outcome r = dravel({"src", GetParam().dst});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", GetParam().dst) + "done.\n");
  EXPECT_TRUE(read_file(path("src")) == data) << "source damaged";
  EXPECT_EQ(mode_of(path("src")), 0755U);
  struct stat st = {};
  ASSERT_EQ(::stat(path("src").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, old_mtime.tv_sec) << "the file was written";
  EXPECT_EQ(st.st_mtim.tv_nsec, old_mtime.tv_nsec) << "the file was written";
}

INSTANTIATE_TEST_SUITE_P(
    Names, SameFileTest,
    ::testing::Values(
        SameFileCase{"same_path", "src", [](const fs::path&) {}},
        SameFileCase{"dot_path", "./src", [](const fs::path&) {}},
        SameFileCase{"symlink", "link",
                     [](const fs::path& d) { fs::create_symlink("src", d / "link"); }},
        SameFileCase{"hard_link", "hard",
                     [](const fs::path& d) { fs::create_hard_link(d / "src", d / "hard"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A device and an inode number together name a file: two fresh tmpfs
// mounts both number their first file alike, and two such files are two
// files, copied one into the other. The mounts are private to the test.
TEST_F(DravelTest, SameInodeNumberOnAnotherFilesystemIsAnotherFile) {
  const fs::path a = path("a");
  const fs::path b = path("b");
  fs::create_directory(a);
  fs::create_directory(b);
  const std::string data = pattern_bytes(5000, 8);
  const PrivateMounts mounts([&]() -> std::string {
    for (const fs::path& dir : {a, b}) {
      if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") < 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    write_file(a / "src", data);
    write_file(b / "dst", "old bytes");
    return "";
  });
  if (!mounts.why_not().empty()) GTEST_SKIP() << mounts.why_not();
  const fs::path src = mounts.at(a / "src");
  const fs::path dst = mounts.at(b / "dst");
  struct stat s = {};
  struct stat d = {};
  ASSERT_EQ(::stat(src.c_str(), &s), 0) << src;
  ASSERT_EQ(::stat(dst.c_str(), &d), 0) << dst;
  ASSERT_NE(s.st_dev, d.st_dev) << "the two mounts are one filesystem";
  if (s.st_ino != d.st_ino)
    GTEST_SKIP() << "two fresh tmpfs mounts numbered their first files " << s.st_ino << " and "
                 << d.st_ino << " here";

  const Outcome r = dravel({src.string(), dst.string()});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress(src.string(), dst.string()) + "done.\n");
  EXPECT_TRUE(read_file(dst) == data) << "not copied";
  EXPECT_EQ(mode_of(dst), 0755U);
}

// ---- failures -------------------------------------------------------------

struct FailureCase {
  const char* name;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  void (*make)(const fs::path& dir);
  std::vector<std::string> args;
  std::string panic;  // the expected standard error
  bool unprivileged;
};

class FailureTest : public DravelTest, public ::testing::WithParamInterface<FailureCase> {};

// Each of these fails before a byte is written: the destination is left as
// it was, not made when missing, its bytes and mode kept when there.
TEST_P(FailureTest, ReportsOnePanicLineAndStatus2) {
  const FailureCase& c = GetParam();
  if (c.unprivileged) SKIP_UNLESS_UNPRIVILEGED_RUNS();
  c.make(dir_);
  const fs::path dst = dir_ / c.args[1];
  std::error_code ec;
  const bool existed = fs::exists(dst, ec);
  const bool regular = fs::is_regular_file(dst, ec);
  const std::string bytes = regular ? read_file(dst) : "";
  const mode_t mode = mode_of(dst);

  const Outcome r = dravel({.args = c.args, .unprivileged = c.unprivileged});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress(c.args[0], c.args[1]));
  EXPECT_EQ(r.err, c.panic);
  EXPECT_EQ(fs::exists(dst, ec), existed) << dst;
  EXPECT_EQ(fs::is_regular_file(dst, ec), regular) << dst;
  if (regular) {
    EXPECT_EQ(read_file(dst), bytes);
  }
  EXPECT_EQ(mode_of(dst), mode) << "mode of " << dst;
}

void src_file(const fs::path& d) { write_file(d / "src", "source bytes"); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(FailureCase{"missing_source",
                                  [](const fs::path&) {},
                                  {"nope", "dst"},
                                  "panic: open nope: no such file or directory\n",
                                  false},
                      FailureCase{"missing_destination_directory",
                                  src_file,
                                  {"src", "no/dir/dst"},
                                  "panic: open no/dir/dst: no such file or directory\n",
                                  false},
                      FailureCase{"destination_is_directory",
                                  [](const fs::path& d) {
                                    src_file(d);
                                    fs::create_directory(d / "sub");
                                  },
                                  {"src", "sub"},
                                  "panic: open sub: is a directory\n",
                                  false},
                      FailureCase{"destination_below_a_file",
                                  src_file,
                                  {"src", "src/dst"},
                                  "panic: open src/dst: not a directory\n",
                                  false},
                      FailureCase{"destination_file_named_as_a_directory",
                                  [](const fs::path& d) {
                                    src_file(d);
                                    write_file(d / "f", "keep");
                                  },
                                  {"src", "f/"},
                                  "panic: open f/: not a directory\n",
                                  false},
                      FailureCase{"source_below_a_file",
                                  src_file,
                                  {"src/x", "dst"},
                                  "panic: open src/x: not a directory\n",
                                  false},
                      FailureCase{"unreadable_source",
                                  [](const fs::path& d) { write_file(d / "src", "secret", 0600); },
                                  {"src", "dst"},
                                  "panic: open src: permission denied\n",
                                  true},
                      FailureCase{"unwritable_destination",
                                  [](const fs::path& d) {
                                    src_file(d);
                                    write_file(d / "dst", "keep", 0644);
                                  },
                                  {"src", "dst"},
                                  "panic: open dst: permission denied\n",
                                  true},
                      FailureCase{"unwritable_directory",
                                  src_file,
                                  {"src", "dst"},
                                  "panic: open dst: permission denied\n",
                                  true},
                      FailureCase{"empty_source_path",
                                  src_file,
                                  {"", "dst"},
                                  "panic: open : no such file or directory\n",
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// A program that is running cannot be opened for writing; the error names
// the destination.
TEST_F(DravelTest, RunningProgramDestinationIsTextFileBusy) {
  src_file(dir_);
  fs::copy_file("/bin/sleep", path("busy"));
  ::chmod(path("busy").c_str(), 0755);
  // The pipe closes on exec: end of file on it means the child has become
  // the program, and anything else is why it could not.
  int exec_pipe[2];
  ASSERT_EQ(::pipe2(exec_pipe, O_CLOEXEC), 0);
  Helper busy([&] {
    ::execl(path("busy").c_str(), "busy", "30", static_cast<char*>(nullptr));
    const int err = errno;
    (void)!::write(exec_pipe[1], &err, sizeof err);
    return 127;
  });
  ::close(exec_pipe[1]);
  int exec_error = 0;
  const ssize_t n = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
  ::close(exec_pipe[0]);
  if (n > 0)
    GTEST_SKIP() << "cannot run a program in " << dir_ << ": " << std::strerror(exec_error);

  const Outcome r = dravel({"src", "busy"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: open busy: text file busy\n");
  EXPECT_EQ(busy.finish(std::chrono::milliseconds{0}), -1) << "the program ended on its own";
}

// A file-size limit must end in an error line, not a process killed by
// SIGXFSZ, whether the limit stops a write or the length that makes a
// sparse source's trailing hole.
struct LimitCase {
  const char* name;
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
  void (*make)(const fs::path& src);
  rlim_t limit;
};

class FileSizeLimitTest : public DravelTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FileSizeLimitTest, ReportedAsFileTooLarge) {
  GetParam().make(path("src"));
  const Outcome r = dravel({.args = {"src", "dst"}, .file_size_limit = GetParam().limit});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress("src", "dst"));
  EXPECT_EQ(r.err, "panic: write dst: file too large\n");
  EXPECT_LE(fs::file_size(path("dst")), GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Sources, FileSizeLimitTest,
                         ::testing::Values(LimitCase{"dense",
                                                     [](const fs::path& src) {
                                                       write_file(src, pattern_bytes(100000));
                                                     },
                                                     4096},
                                           LimitCase{"trailing_hole_past_the_limit",
                                                     [](const fs::path& src) {
                                                       make_sparse(src, 4 * MiB, {{0, 65536}});
                                                     },
                                                     static_cast<rlim_t>(MiB)}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- permissions beyond the copy ------------------------------------------

// A user who may write a file but not change its mode still gets the copy.
TEST_F(DravelTest, ModeThatCannotBeChangedIsLeftAndRunSucceeds) {
  SKIP_UNLESS_UNPRIVILEGED_RUNS();
  write_file(path("src"), "by nobody");
  write_file(path("dst"), "owned by root", 0666);
  const Outcome r = dravel({.args = {"src", "dst"}, .unprivileged = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
  EXPECT_EQ(read_file(path("dst")), "by nobody");
  EXPECT_EQ(mode_of(path("dst")), 0666U);
}

// Device nodes take the bytes but keep their mode: "dravel x /dev/null" as
// root must not make the system's /dev/null 0755. A private node stands in.
TEST_F(DravelTest, DeviceDestinationKeepsItsMode) {
  write_file(path("src"), pattern_bytes(200000));
  if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) < 0) {
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  }
  ::chmod(path("null").c_str(), 0666);
  const Outcome r = dravel({"src", "null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "null") + "done.\n");
  EXPECT_EQ(mode_of(path("null")), 0666U);
  EXPECT_TRUE(fs::is_character_file(path("null")));
}

// FIFOs: a source that cannot be seeked nor copied in the kernel, and a
// destination that takes the bytes but keeps its mode. A helper process is
// the other end of each.
TEST_F(DravelTest, FifoSourceAndFifoDestination) {
  const std::string data = pattern_bytes(300000);
  ASSERT_EQ(::mkfifo(path("in").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(path("out").c_str(), 0640), 0);
  Helper writer([&] { return write_fifo(path("in"), data); });
  // Written out of the FIFO into a plain file for the check below.
  Helper reader([&] { return drain_fifo(path("out"), path("received")); });
  const Outcome r = dravel({"in", "out"});
  // Once dravel has ended, each helper is done at once, or blocked for
  // ever on a FIFO that dravel never opened.
  EXPECT_EQ(writer.finish(std::chrono::seconds{5}), 0) << "the writer failed or never ended";
  EXPECT_EQ(reader.finish(std::chrono::seconds{5}), 0) << "the reader failed or never ended";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(path("received")) == data);
  EXPECT_EQ(mode_of(path("out")), 0640U);
}

// ---- the process's surroundings -------------------------------------------

// A standard descriptor closed at start would be handed to a file dravel
// opens. Only standard error is written while both files are open (the
// progress text goes out before the opens, "done." after the destination
// is closed), so the fault shows where the destination would get
// descriptor 2 and the run fails: the panic line would land in it. A
// directory as source makes the run fail after both opens.
class ClosedDescriptorTest : public DravelTest,
                             public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(ClosedDescriptorTest, PanicLineNeverLandsInTheDestination) {
  fs::create_directory(path("dir"));
  const Outcome r = dravel({.args = {"dir", "dst"}, .closed = GetParam()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(path("dst")), "");
  EXPECT_TRUE(fs::is_directory(path("dir")));
}

// The source takes the lowest free descriptor, the destination the next.
INSTANTIATE_TEST_SUITE_P(Sets, ClosedDescriptorTest,
                         ::testing::Values(std::vector<int>{1, 2}, std::vector<int>{0, 2}),
                         [](const auto& info) {
                           return info.param[0] == 1 ? std::string("stdout_stderr")
                                                     : std::string("stdin_stderr");
                         });

// Without /dev (a chroot holding only the program and the files) a
// closed standard descriptor cannot be filled with /dev/null; something
// else must take its number, and the copy goes on.
TEST_F(DravelTest, ClosedDescriptorWithoutDev) {
  if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  const fs::path root = path("root");
  // The program at the path it has outside, and the emulator that runs
  // it, if any: both are static programs that need no other file.
  std::vector<fs::path> programs = {tested_program()};
  if (!tested_runner().empty()) programs.emplace_back(tested_runner());
  for (const fs::path& program : programs) {
    const fs::path inside = root / program.relative_path();
    fs::create_directories(inside.parent_path());
    fs::copy_file(program, inside);
    ::chmod(inside.c_str(), 0755);
  }
  const std::string data = pattern_bytes(70000, 9);
  write_file(root / "src", data);
  const std::vector<std::string> chroot = {"chroot", root.string()};
  const Outcome usage_run = dravel(Invocation{.wrapper = chroot});
  if (usage_run.status != 1)
    GTEST_SKIP() << "dravel does not run in a chroot that holds only itself here (status "
                 << usage_run.status << "): " << usage_run.err;
  ASSERT_FALSE(fs::exists(root / "dev"));

  const Outcome r = dravel({.args = {"/src", "/dst"}, .wrapper = chroot, .closed = {0}});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("/src", "/dst") + "done.\n");
  EXPECT_TRUE(read_file(root / "dst") == data);
  EXPECT_EQ(mode_of(root / "dst"), 0755U);
}

// Standard output on a terminal, named as the destination: the terminal
// is no file of ours, so "done." follows the bytes there. script(1) gives
// the run a pseudo-terminal; the terminal turns the newline into CR LF.
TEST_F(DravelTest, DestinationIsStandardOutputOnATerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "script (bsdutils) is missing";
  write_file(path("src"), "bytes without a newline");
  // script runs one command line: the words of the run, quoted.
  const std::vector<std::string> in_terminal = {
      "/bin/sh", "-c", "for a; do c=\"$c '$a'\"; done; exec script -qec \"$c\" /dev/null", "sh"};

  const Outcome r = dravel({.args = {"src", "/dev/stdout"}, .wrapper = in_terminal});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, progress("src", "/dev/stdout") + "bytes without a newline" + "done.\r\n");
}

TEST_F(DravelTest, StdoutPipeWithoutReaderDoesNotStopTheCopy) {
  const std::string data = pattern_bytes(50000);
  write_file(path("src"), data);
  const Outcome r = dravel({.args = {"src", "dst"}, .stdout_unread_pipe = true});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(path("dst")) == data);
  EXPECT_EQ(mode_of(path("dst")), 0755U);
}

// ---- sources whose size lies ----------------------------------------------

// /proc files claim a size of 0 and /sys files 4096; the copy holds what
// reading gives, no more, no less.
class PseudoFileTest : public DravelTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PseudoFileTest, CopiesWhatReadingGives) {
  const fs::path source = GetParam();
  const std::string expected = read_file(source);
  if (expected.empty()) GTEST_SKIP() << source << " is missing or empty here";
  const Outcome r = dravel({source.string(), "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("dst")), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, PseudoFileTest,
                         ::testing::Values("/proc/version", "/proc/cmdline",
                                           "/sys/devices/system/cpu/online",
                                           "/sys/kernel/mm/transparent_hugepage/enabled"));

}  // namespace
}  // namespace dravel_test
