// Faults the kernel rarely gives on demand (interrupted calls, in-kernel
// copies that are not available, full disks, failing reads), injected into
// the shipped binary with strace's syscall tampering.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.hpp"

namespace dravel_test {
namespace {

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct FaultCase {
  std::string name;
  std::vector<std::string> injections;
  int status;
  std::string err;       // expected standard error; empty on success
  bool on_files = true;  // faults only on calls on the source and destination
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class FaultTest : public StraceTest, public ::testing::WithParamInterface<FaultCase> {};

// A copy that takes several buffers and several calls of every kind.
TEST_P(FaultTest, CopyIsExactOrFailsWithTheRightLine) {
  const FaultCase& c = GetParam();
  const std::string data = pattern_bytes(3 * 131072 + 4321);
  write_file(path("src"), data);
  const std::vector<fs::path> files = {path("src"), path("dst")};
  const Outcome r =
      dravel({.args = {"src", "dst"},
              .wrapper = strace_with(c.injections, c.on_files ? files : std::vector<fs::path>{})});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  if (c.status == 0) {
    EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
    EXPECT_TRUE(read_file(path("dst")) == data) << "content differs";
    EXPECT_EQ(mode_of(path("dst")), 0755U);
  } else {
    EXPECT_EQ(r.out, progress("src", "dst"));
  }
  EXPECT_TRUE(read_file(path("src")) == data) << "source changed";
}

std::vector<FaultCase> fault_cases() {
  std::vector<FaultCase> cases = {
      // Interrupted calls are simply made again.
      {"eintr_copy_file_range", {sys::copy_file_range("error=EINTR:when=1")}, 0, ""},
      {"eintr_read", plus(plain_io, {sys::read("error=EINTR:when=2")}), 0, ""},
      {"eintr_write", plus(plain_io, {sys::write("error=EINTR:when=1..3")}), 0, ""},
      {"eintr_progress_text", {sys::writev("error=EINTR:when=1")}, 0, "", false},
      // A zero before any byte has moved is checked by read().
      {"zero_from_copy_file_range", {sys::copy_file_range("retval=0:when=1")}, 0, ""},
      // A kernel copy that fails after bytes have moved hands over to read
      // and write from there.
      {"copy_file_range_unavailable_after_data",
       {sys::copy_file_range("error=EXDEV:when=2")},
       0,
       ""},
      // Real errors are reported, named by the side that failed.
      {"read_error", plus(plain_io, {sys::read("error=EIO:when=2")}), 2,
       "panic: read src: input/output error\n"},
      {"disk_full", plus(plain_io, {sys::write("error=ENOSPC:when=2")}), 2,
       "panic: write dst: no space left on device\n"},
      {"write_takes_nothing", plus(plain_io, {sys::write("retval=0:when=1")}), 2,
       "panic: write dst: no space left on device\n"},
      // An in-kernel copy does not say which file failed: read and write
      // take over, and either the copy completes or the failing side names
      // itself.
      {"copy_file_range_io_error_alone", {sys::copy_file_range("error=EIO")}, 0, ""},
      {"copy_file_range_io_error_then_read",
       {sys::copy_file_range("error=EIO"), sys::read("error=EIO")},
       2,
       "panic: read src: input/output error\n"},
      {"copy_file_range_disk_full_then_write",
       {sys::copy_file_range("error=ENOSPC"), sys::write("error=ENOSPC")},
       2,
       "panic: write dst: no space left on device\n"},
  };
  // Every refusal of copy_file_range hands the copy to read and write.
  for (const char* err :
       {"ENOSYS", "EXDEV", "EINVAL", "EOPNOTSUPP", "EPERM", "EBADF", "ETXTBSY", "EOVERFLOW"}) {
    cases.push_back({std::string("copy_file_range_") + err,
                     {sys::copy_file_range(std::string("error=") + err)},
                     0,
                     ""});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Injected, FaultTest, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return info.param.name; });

// Setting a length and punching a hole wait for the disk like any write,
// and a signal may interrupt them: they are made again, and the copy is
// the same as without the interruption.
enum class Source { dense, sparse, kernel_file };

struct InterruptedCase {
  std::string name;
  std::string injection;
  Source source;
  std::size_t old_size;  // of the existing destination
  friend void PrintTo(const InterruptedCase& c, std::ostream* os) { *os << c.name; }
};

class InterruptedTest : public StraceTest, public ::testing::WithParamInterface<InterruptedCase> {};

TEST_P(InterruptedTest, CallIsMadeAgain) {
  const InterruptedCase& c = GetParam();
  fs::path src = path("src");
  switch (c.source) {
    case Source::dense:
      write_file(src, pattern_bytes(5000, 15));
      break;
    case Source::sparse:
      make_sparse(src, 4 * MiB, {{0, 4096}, {3 * MiB, 4096}});
      break;
    case Source::kernel_file:
      src = "/proc/version";
      if (read_file(src).empty()) GTEST_SKIP() << src << " is missing or empty here";
      break;
  }
  write_file(path("dst"), pattern_bytes(c.old_size, 16));

  const Outcome r =
      dravel({.args = {src.string(), "dst"}, .wrapper = strace_with({c.injection}, {path("dst")})});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(path("dst")) == read_file(src)) << "content differs";
  if (c.source == Source::sparse) {
    EXPECT_LE(blocks_of(path("dst")), blocks_of(src) + 8) << "old blocks kept in the holes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Interrupted, InterruptedTest,
    ::testing::Values(
        // An old destination longer than the source is cut before the copy.
        InterruptedCase{"cut_before_the_copy", sys::ftruncate("error=EINTR:when=1"), Source::dense,
                        9000},
        // A shorter one is given a sparse source's length first.
        InterruptedCase{"length_for_the_holes", sys::ftruncate("error=EINTR:when=1"),
                        Source::sparse, 1000},
        // A kernel file tells its length only by its end.
        InterruptedCase{"cut_after_the_copy", sys::ftruncate("error=EINTR:when=1"),
                        Source::kernel_file, 20000},
        // Old bytes under a hole of the source are punched out.
        InterruptedCase{"punching_a_hole", sys::fallocate("error=EINTR:when=1"), Source::sparse,
                        5 * MiB}),
    [](const auto& info) { return info.param.name; });

// A write to the terminal or a pipe may take only part of a message: the
// rest follows, from the first byte not taken. The injected call is not
// made, so the bytes it claims to have written never appear.
struct PartialCase {
  const char* name;
  int call;     // which writev(2) takes part: 1 the progress text, 2 "done."
  int written;  // how many bytes it says it took
  std::string out;
  friend void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }
};

class PartialWriteTest : public StraceTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialWriteTest, RestOfTheMessageFollows) {
  const PartialCase& c = GetParam();
  write_file(path("src"), "abc");
  const std::string injected = " = " + std::to_string(c.written) + " (INJECTED)";
  const Outcome r = dravel(
      {.args = {"src", "dst"},
       .wrapper = strace_tracing(path("trace"), {},
                                 {"trace=" + sys::writev.set(),
                                  "inject=" + sys::writev("retval=" + std::to_string(c.written) +
                                                          ":when=" + std::to_string(c.call))})});
  const std::string trace = read_file(path("trace"));
  ASSERT_NE(trace.find(injected), std::string::npos) << "the injection never fired:\n" << trace;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(path("dst")), "abc");
}

// "Copying " is 8 bytes and "src" 3: a part may end inside a piece of the
// message, at its end, or one byte short of the whole.
INSTANTIATE_TEST_SUITE_P(
    Writev, PartialWriteTest,
    ::testing::Values(PartialCase{"inside_a_piece", 1, 10, "c to dst ...  done.\n"},
                      PartialCase{"at_the_end_of_a_piece", 1, 11, " to dst ...  done.\n"},
                      PartialCase{"all_but_the_last_byte", 1, 23, " done.\n"},
                      PartialCase{"one_piece_message", 2, 2, "Copying src to dst ...  ne.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A sparse source that cannot say where its data lies. Asked at its start,
// it is copied as a stream from its first byte, not from the data, and its
// zeros are looked at to keep the holes; a read interrupted there is made
// again. Asked after a data range has been copied, it fails, naming the
// source: a stream from there would land at the wrong offset, and the rest
// taken as data would hide a failing source.
struct SeekCase {
  std::string name;
  std::string lseek;  // the fault of one lseek on the source, as strace takes it
  const char* hits;   // which question that lseek asks: SEEK_DATA or SEEK_HOLE
  std::string read;   // the fault of one read on the source; empty: none
  int status;
  std::string err;
  friend void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }
};

class SparseSeekTest : public StraceTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(SparseSeekTest, CopiedFromTheStartOrFailed) {
  const SeekCase& c = GetParam();
  make_sparse(path("src"), 4 * MiB, {{2 * MiB, 8192}, {3 * MiB, 100}});
  write_file(path("dst"), "old");
  const fs::path trace = path("trace");
  std::vector<std::string> options = {"trace=" + sys::lseek.set() + "," + sys::read.set(),
                                      "inject=" + sys::lseek(c.lseek)};
  if (!c.read.empty()) options.push_back("inject=" + sys::read(c.read));

  const Outcome r =
      dravel({.args = {"src", "dst"}, .wrapper = strace_tracing(trace, {path("src")}, options)});

  // The numbered lseek must be the question the case is about: another
  // order of calls would fault another one and prove nothing.
  const auto injected = [&](const Syscall& call, const std::string& what) {
    const std::vector<std::string> calls = calls_in(read_file(trace), call);
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& text) {
      return text.find(what) != std::string::npos && text.ends_with("(INJECTED)");
    });
  };
  EXPECT_TRUE(injected(sys::lseek, c.hits)) << "the injection did not hit a " << c.hits << ":\n"
                                            << read_file(trace);
  if (!c.read.empty()) {
    EXPECT_TRUE(injected(sys::read, "")) << "the read never failed:\n" << read_file(trace);
  }
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  if (c.status == 0) {
    EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
    EXPECT_EQ(fs::file_size(path("dst")), static_cast<std::uintmax_t>(4 * MiB));
    EXPECT_TRUE(read_file(path("dst")) == read_file(path("src")));
    // Read as a stream, its blocks of zeros still stay holes.
    EXPECT_LE(blocks_of(path("dst")) * 512, 3 * 65536) << "the source's holes written as data";
  } else {
    EXPECT_EQ(r.out, progress("src", "dst"));
    EXPECT_EQ(wrong_after_failure(read_file(path("dst")), read_file(path("src")), "old"), "");
  }
}

// The source's lseek calls: where the first data is (1), where it ends
// (2), back to the data (3), where the next data is (4), where that ends
// (5).
INSTANTIATE_TEST_SUITE_P(
    Lseek, SparseSeekTest,
    ::testing::Values(
        SeekCase{"data_unknown_at_once", "error=EINVAL:when=1", "SEEK_DATA", "", 0, ""},
        SeekCase{"end_of_data_unknown_at_once", "error=EINVAL:when=2", "SEEK_HOLE", "", 0, ""},
        SeekCase{"data_unknown_after_the_first_range", "error=EIO:when=4", "SEEK_DATA", "", 2,
                 "panic: read src: input/output error\n"},
        SeekCase{"end_of_data_unknown_after_the_first_range", "error=EIO:when=5", "SEEK_HOLE", "",
                 2, "panic: read src: input/output error\n"},
        // Read as a stream, a failed read is still the source's, and an
        // interrupted one is made again.
        SeekCase{"read_fails_while_zeros_are_looked_at", "error=EINVAL:when=1", "SEEK_DATA",
                 "error=EIO:when=2", 2, "panic: read src: input/output error\n"},
        SeekCase{"read_interrupted_while_zeros_are_looked_at", "error=EINVAL:when=1", "SEEK_DATA",
                 "error=EINTR:when=2", 0, ""}),
    [](const auto& info) { return info.param.name; });

// A sparse source gives a shorter destination its length before the data
// goes in. A copy that fails then must not leave it at that length, with
// zeros where the source has data: it would look complete.
struct FailedSparseCase {
  std::string name;
  off_t old_size;  // of the existing destination; -1: none
  std::vector<std::string> injections;
  std::string err;
  friend void PrintTo(const FailedSparseCase& c, std::ostream* os) { *os << c.name; }
};

class FailedSparseTest : public StraceTest,
                         public ::testing::WithParamInterface<FailedSparseCase> {};

TEST_P(FailedSparseTest, LeavesNoLengthItsBytesDoNotHave) {
  const FailedSparseCase& c = GetParam();
  make_sparse(path("src"), 2 * MiB - 1, {{100 << 10, 300 << 10}, {1500 << 10, 200 << 10}});
  const std::string old =
      c.old_size < 0 ? "" : pattern_bytes(static_cast<std::size_t>(c.old_size), 9);
  if (c.old_size >= 0) write_file(path("dst"), old);

  const Outcome r =
      dravel({.args = {"src", "dst"}, .wrapper = strace_with(c.injections, {path("dst")})});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress("src", "dst"));
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(wrong_after_failure(read_file(path("dst")), read_file(path("src")), old), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSparseTest,
    ::testing::Values(FailedSparseCase{"new_file_second_write_fails",
                                       -1,
                                       {sys::write("error=EIO:when=2")},
                                       "panic: write dst: input/output error\n"},
                      FailedSparseCase{"shorter_file_second_write_fails",
                                       1000,
                                       {sys::write("error=EIO:when=2")},
                                       "panic: write dst: input/output error\n"},
                      FailedSparseCase{"new_file_full_in_the_second_range",
                                       -1,
                                       {sys::write("error=ENOSPC:when=4")},
                                       "panic: write dst: no space left on device\n"}),
    [](const auto& info) { return info.param.name; });

// Some filesystems (NFS, CIFS, FUSE) report a failed write-back only when
// the file is closed: that is a failed copy, told before "done.".
struct CloseCase {
  std::string name;
  std::string injection;
  std::string err;
  friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class CloseTest : public StraceTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, FailedCloseOfTheDestinationIsAFailedCopy) {
  const CloseCase& c = GetParam();
  const std::string data = pattern_bytes(70000);
  write_file(path("src"), data);
  const Outcome r = dravel(
      {.args = {"src", "dst"}, .wrapper = strace_with({sys::close(c.injection)}, {path("dst")})});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, progress("src", "dst"));
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Errors, CloseTest,
                         ::testing::Values(CloseCase{"io_error", "error=EIO",
                                                     "panic: write dst: input/output error\n"},
                                           CloseCase{"disk_full", "error=ENOSPC",
                                                     "panic: write dst: no space left on device\n"},
                                           CloseCase{"quota", "error=EDQUOT",
                                                     "panic: write dst: disk quota exceeded\n"}),
                         [](const auto& info) { return info.param.name; });

// A failed close of the source changes nothing: every byte has been read.
TEST_F(StraceTest, FailedCloseOfTheSourceIsNoError) {
  write_file(path("src"), "abc");
  const Outcome r = dravel(
      {.args = {"src", "dst"}, .wrapper = strace_with({sys::close("error=EIO")}, {path("src")})});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("dst")), "abc");
}

}  // namespace
}  // namespace dravel_test
