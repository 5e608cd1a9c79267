// Runs whose files change under them or that end before they finish: a source
// rewritten while its clone is made, one file seen through an overlay as
// both source and destination, a run killed or interrupted at a call held
// by strace, and a replacement on a Btrfs filled to its last block. strace
// holds the call (delay_enter, delay_exit) and the test acts on what its
// log shows, not on sleeps: where the race could not be set up (a machine
// too loaded to act within the hold), the test skips and says so, rather
// than passing without the race.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "loopfs.hpp"
#include "views.hpp"

namespace dravel_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// One call of a strace -f log: the process that made it, its name, its
// text from the opening parenthesis on, and whether it has returned. A
// call strace holds at its entry shows only that entry, with no line end.
struct Traced {
  pid_t pid = 0;
  std::string name;
  std::string text;
  bool returned = false;
};

bool call_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::vector<Traced> traced_calls(const std::string& log) {
  std::vector<Traced> calls;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    const bool whole = end != std::string::npos;
    std::string_view line(log.data() + at, (whole ? end : log.size()) - at);
    at = whole ? end + 1 : log.size();
    const std::size_t digits = line.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) continue;
    const auto pid = static_cast<pid_t>(std::atol(std::string(line.substr(0, digits)).c_str()));
    line.remove_prefix(digits);
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    const bool unfinished = !whole || line.ends_with("<unfinished ...>");
    if (line.starts_with("<... ")) {
      // The rest of a call whose entry another process's line cut short.
      const std::size_t close = line.find(" resumed>");
      if (close == std::string_view::npos) continue;
      const std::string_view name = line.substr(5, close - 5);
      for (auto c = calls.rbegin(); c != calls.rend(); ++c) {
        if (c->pid == pid && c->name == name && !c->returned) {
          c->text += line.substr(close + 9);
          c->returned = !unfinished;
          break;
        }
      }
      continue;
    }
    const std::size_t paren = line.find('(');
    if (paren == std::string_view::npos || !call_name(line.substr(0, paren))) continue;
    calls.push_back(
        {pid, std::string(line.substr(0, paren)), std::string(line.substr(paren)), !unfinished});
  }
  return calls;
}

// A call of a run: the `nth` of those named `name` (as the trace names
// it) on the traced files, which is what strace's when= counts.
struct Point {
  std::string name;
  int nth = 0;
  bool operator<(const Point& o) const { return std::tie(name, nth) < std::tie(o.name, o.nth); }
};

Point point_of(const std::vector<Traced>& calls, std::size_t index) {
  int nth = 0;
  for (std::size_t i = 0; i <= index; ++i) nth += calls[i].name == calls[index].name ? 1 : 0;
  return {calls[index].name, nth};
}

std::string shown(const Point& p) { return p.name + " #" + std::to_string(p.nth); }

// Calls that put bytes into a file.
const Syscall writes{"write", "pwrite64", "writev", "pwritev", "pwritev2"};
const Syscall moves_bytes{"write",    "pwrite64",   "writev",          "pwritev", "pwritev2",
                          "sendfile", "sendfile64", "copy_file_range", "splice"};

std::vector<std::string> injecting(const std::vector<std::string>& injections) {
  std::vector<std::string> options;
  for (const std::string& i : injections) options.push_back("inject=" + i);
  return options;
}

// How long a call is held for a test to act: long enough for a loaded
// machine (suites side by side, qemu) to notice it in the log and act.
constexpr long hold_us = 1000000;

// A run stopped by a signal sent to dravel while strace holds `at` at its
// entry: whether the signal went while the call was held, and the log.
struct Stopped {
  Outcome outcome;
  bool sent = false;
  std::string log;
};

Stopped stop_at(Invocation how, const fs::path& dir, const fs::path& trace,
                const std::vector<fs::path>& files, std::vector<std::string> options,
                const Point& at, int signal) {
  fs::remove(trace);
  options.push_back("inject=" + at.name + ":delay_enter=" + std::to_string(hold_us) +
                    ":when=" + std::to_string(at.nth));
  how.wrapper = strace_tracing(trace, files, options);
  std::atomic<bool> finished = false;
  std::atomic<bool> sent = false;
  std::thread killer([&] {
    while (!finished) {
      int seen = 0;
      for (const Traced& c : traced_calls(read_file(trace))) {
        if (c.name != at.name || ++seen != at.nth) continue;
        // Held at its entry until it shows a result: the signal lands there.
        if (!c.returned) sent = ::kill(c.pid, signal) == 0;
        return;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  Stopped stopped;
  stopped.outcome = run(how, dir);
  finished = true;
  killer.join();
  stopped.sent = sent;
  stopped.log = read_file(trace);
  fs::remove(trace);
  return stopped;
}

std::string calls_of(const std::string& log) {
  std::string text;
  for (const Traced& c : traced_calls(log)) text += "  " + c.name + c.text + "\n";
  return text;
}

// ---------------------------------------------------------------------------
// A clone of a source that changes while the clone is made. The source is
// cut and given 64 KiB of new bytes while FICLONE waits to be made, and
// the rest of its length back once the clone is made but before dravel
// sees its result: the clone shared 64 KiB, the destination keeps its old
// bytes past them, and the source's length is what it was. Only its change
// times tell that it changed; a run that compares lengths alone reports
// "done." for bytes the source never held.

// What the writer saw: the exit status of its process.
enum Writer {
  in_window = 0,
  failed = 1,
  clone_never_held = 2,  // no ioctl was held in the log
  clone_not_held = 3,    // the clone returned before the source was rewritten
  went_on = 4,           // dravel went on before the source had its length back
  not_the_clone = 5,     // the held ioctl was not FICLONE
};

int rewrite_around_clone(const fs::path& trace, int nth, const fs::path& src,
                         const std::string& first, const std::string& rest) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  // The nth ioctl in the log and its place there.
  const auto clone = [&]() -> std::optional<std::pair<std::size_t, std::vector<Traced>>> {
    std::vector<Traced> calls = traced_calls(read_file(trace));
    int seen = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (sys::ioctl.named(calls[i].name) && ++seen == nth) return std::pair(i, std::move(calls));
    }
    return std::nullopt;
  };
  auto held = clone();
  for (; !held; held = clone()) {
    if (steady_clock::now() > deadline) return clone_never_held;
    std::this_thread::sleep_for(milliseconds(1));
  }
  const Traced& entered = held->second[held->first];
  if (entered.text.find("FICLONE") == std::string::npos) return not_the_clone;
  if (entered.returned) return clone_not_held;
  const int fd = ::open(src.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || ::pwrite(fd, first.data(), first.size(), 0) != std::ssize(first)) return failed;
  if (held = clone(); !held || held->second[held->first].returned) return clone_not_held;
  // strace logs the result as soon as the clone is made, then holds it.
  for (; !held->second[held->first].returned; held = clone()) {
    if (steady_clock::now() > deadline) return clone_never_held;
    std::this_thread::sleep_for(milliseconds(1));
  }
  if (::pwrite(fd, rest.data(), rest.size(), std::ssize(first)) != std::ssize(rest) ||
      ::close(fd) != 0)
    return failed;
  held = clone();
  if (!held || held->second[held->first].text.find("(DELAYED)") == std::string::npos ||
      held->second.size() > held->first + 1)
    return went_on;
  return in_window;
}

class SourceRewrittenDuringCloneTest : public OnFsTest,
                                       public ::testing::WithParamInterface<FsKind> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (!strace_works()) GTEST_SKIP() << why_strace_cannot();
    use_shared(GetParam());
  }

  // Which ioctl on the two files is FICLONE, from a run on files like
  // them: the program may ask FIEMAP first. 0 when it clones none.
  int clone_among_ioctls() {
    const fs::path trace = path("trace");
    EXPECT_TRUE(write_pattern_file(on("like_src"), MiB, 1));
    EXPECT_TRUE(write_pattern_file(on("like_dst"), MiB, 2));
    fs_->sync();
    const Outcome r =
        dravel_on({.args = {"like_src", "like_dst"},
                   .wrapper = strace_tracing(trace, {on("like_src"), on("like_dst")}, {})});
    EXPECT_EQ(r.status, 0) << r.err;
    int nth = 0;
    int clone = 0;
    for (const Traced& c : traced_calls(read_file(trace))) {
      if (!sys::ioctl.named(c.name)) continue;
      ++nth;
      if (clone == 0 && c.text.find("FICLONE") != std::string::npos) clone = nth;
    }
    fs::remove(trace);
    fs::remove(on("like_src"));
    fs::remove(on("like_dst"));
    return clone;
  }
};

TEST_P(SourceRewrittenDuringCloneTest, DoneOnlyWithTheSourcesBytes) {
  const int nth = clone_among_ioctls();
  if (HasFailure()) return;
  if (nth == 0) GTEST_SKIP() << "dravel cloned nothing here: no clone to race";
  const std::string first = pattern_bytes(64 * KiB, 3);
  const std::string rest = pattern_bytes(MiB - 64 * KiB, 4);
  ASSERT_TRUE(write_pattern_file(on("src"), MiB, 5));
  ASSERT_TRUE(write_pattern_file(on("dst"), MiB, 6));
  const std::string old = read_file(on("dst"));
  fs_->sync();
  const fs::path trace = path("trace");
  const std::string hold = std::to_string(hold_us);

  Helper writer([&] { return rewrite_around_clone(trace, nth, on("src"), first, rest); });
  const Outcome r = dravel_on(
      {.args = {"src", "dst"},
       .wrapper = strace_tracing(trace, {on("src"), on("dst")},
                                 {"inject=" + sys::ioctl("delay_enter=" + hold + ":delay_exit=" +
                                                         hold + ":when=" + std::to_string(nth))})});
  const int seen = writer.finish();
  const std::string log = calls_of(read_file(trace));

  switch (seen) {
    case clone_never_held:
      GTEST_SKIP() << "the clone was never seen held in strace's log:\n" << log;
    case clone_not_held:
      GTEST_SKIP() << "the race window was missed: the clone was made before the source was "
                      "rewritten:\n"
                   << log;
    case went_on:
      GTEST_SKIP() << "the race window was missed: dravel went on before the source had its "
                      "length back:\n"
                   << log;
    case not_the_clone:
      GTEST_SKIP() << "ioctl #" << nth << " was not FICLONE this time:\n" << log;
    default:
      break;
  }
  ASSERT_EQ(seen, in_window) << "the source could not be rewritten";
  const std::string source = read_file(on("src"));
  ASSERT_TRUE(source == first + rest) << "the source is not what the writer left";
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status == 0) {
    EXPECT_EQ(r.out, progress("src", "dst") + "done.\n");
    const std::string copied = read_file(on("dst"));
    EXPECT_EQ(copied.size(), source.size());
    EXPECT_TRUE(copied == source)
        << (copied == first + old.substr(first.size())
                ? "done., with the 64 KiB the clone shared, then the destination's old bytes"
                : "done., with bytes the source never held");
  }
}

INSTANTIATE_TEST_SUITE_P(OnCopyOnWriteFs, SourceRewrittenDuringCloneTest,
                         ::testing::Values(FsKind::xfs, FsKind::btrfs),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// ---------------------------------------------------------------------------
// One file as both source and destination, through an overlay and its
// upper directory, on a Btrfs so nearly full that writing its bytes over
// themselves finds no room: the question whether the two are one file
// must be asked without touching either, since any change to the
// destination is a change to the source. So no call may set the file to
// another length, even for a moment, nor take its bytes; and a run killed
// at any of its calls leaves the source as it was.

// The i-th argument of a call as strace shows it ("(4, 100, 0) = 0").
std::string argument(const std::string& text, std::size_t i) {
  std::size_t at = 1;
  for (; i > 0 && at != std::string::npos; --i) {
    at = text.find(", ", at);
    if (at != std::string::npos) at += 2;
  }
  if (at == std::string::npos) return "";
  const std::size_t end = text.find_first_of(",)", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// What a call of the log does to a file of `length` bytes that it must not
// change: set another length, grow it, or take bytes out of it. Empty when
// it leaves its length and bytes alone.
std::string changes_the_file(const Traced& c, long long length) {
  if (sys::ftruncate.named(c.name)) {
    const long long to = std::atoll(argument(c.text, 1).c_str());
    if (to != length) return c.name + c.text + ": the file set to " + std::to_string(to) + " bytes";
  }
  if (sys::fallocate.named(c.name)) {
    const std::string mode = argument(c.text, 1);
    const long long from = std::atoll(argument(c.text, 2).c_str());
    const long long to = from + std::atoll(argument(c.text, 3).c_str());
    const bool keep_size = mode.find("KEEP_SIZE") != std::string::npos;
    if ((!keep_size && to > length) || mode.find("COLLAPSE") != std::string::npos ||
        mode.find("INSERT") != std::string::npos)
      return c.name + c.text + ": the file's length changed";
    if ((mode.find("PUNCH") != std::string::npos || mode.find("ZERO") != std::string::npos) &&
        from < length)
      return c.name + c.text + ": bytes taken out of the file";
  }
  return "";
}

class OneFileOnFullBtrfsTest : public OnFsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (!strace_works()) GTEST_SKIP() << why_strace_cannot();
    use_own(FsKind::btrfs, 128 * MiB);
  }
};

TEST_P(OneFileOnFullBtrfsTest, SourceKeepsItsLengthAndBytes) {
  const bool from_merged = GetParam();
  constexpr off_t length = 8 * MiB;
  fs::create_directories(on("view/upper"));
  ASSERT_TRUE(write_pattern_file(on("view/upper/f"), length, 7));
  const std::string before = read_file(on("view/upper/f"));
  const SecondView view(View::overlay, on("view"), path("mnt"), "f");
  if (!view.why_not().empty()) GTEST_SKIP() << "no overlay: " << view.why_not();
  ASSERT_TRUE(fill(*fs_, 256 * KiB)) << "cannot fill btrfs";
  const fs::path upper = view.file("f");
  const fs::path merged = view.seen("f");
  const std::string src = (from_merged ? merged : upper).string();
  const std::string dst = (from_merged ? upper : merged).string();
  const fs::path trace = path("trace");
  const auto source_as_it_was = [&]() -> ::testing::AssertionResult {
    const std::string now = read_file(upper);
    if (now.size() != before.size())
      return ::testing::AssertionFailure() << "the source is " << now.size() << " bytes long";
    if (now != before) return ::testing::AssertionFailure() << "the source's bytes changed";
    return ::testing::AssertionSuccess();
  };

  const Outcome r =
      dravel({.args = {src, dst}, .wrapper = strace_tracing(trace, {upper, merged}, {})});
  const std::string log = read_file(trace);
  const std::vector<Traced> calls = traced_calls(log);
  fs::remove(trace);

  if (r.status == 0) {
    EXPECT_EQ(r.out, progress(src, dst) + "done.\n");
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, progress(src, dst));
    EXPECT_TRUE(r.err.starts_with("panic: write " + dst + ": ")) << r.err;
  }
  for (const Traced& c : calls) EXPECT_EQ(changes_the_file(c, length), "");
  // Stopped runs from a source already changed would say nothing.
  ASSERT_TRUE(source_as_it_was());

  // Killed at each call that sets a length or blocks, at the first that
  // would move bytes and the first write(2) of the file's bytes over
  // themselves: the run's calls as it just made them.
  std::set<Point> points;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (sys::ftruncate.named(calls[i].name) || sys::fallocate.named(calls[i].name))
      points.insert(point_of(calls, i));
  }
  for (const Syscall* kind : {&moves_bytes, &writes}) {
    const auto first = std::find_if(calls.begin(), calls.end(),
                                    [&](const Traced& c) { return kind->named(c.name); });
    if (first != calls.end()) points.insert(point_of(calls, first - calls.begin()));
  }
  ASSERT_FALSE(points.empty()) << "the run made no call to stop it at:\n" << calls_of(log);
  std::string not_held;
  for (const Point& at : points) {
    SCOPED_TRACE("killed at " + shown(at));
    const Stopped s = stop_at({.args = {src, dst}}, dir_, trace, {upper, merged}, {}, at, SIGKILL);
    if (!s.sent) {
      not_held += " " + shown(at);
      continue;
    }
    EXPECT_NE(s.log.find("+++ killed by SIGKILL"), std::string::npos) << calls_of(s.log);
    ASSERT_TRUE(source_as_it_was()) << "after dravel was killed at " << shown(at) << ":\n"
                                    << calls_of(s.log);
  }
  if (!not_held.empty())
    GTEST_SKIP() << "these calls were let go before dravel was killed:" << not_held;
}

INSTANTIATE_TEST_SUITE_P(BothWays, OneFileOnFullBtrfsTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "from_the_overlay" : "onto_the_overlay");
});

// ---------------------------------------------------------------------------
// A replacement as long as the old file (or a byte longer or shorter, in
// the same blocks) on a Btrfs filled to its last block, from another
// filesystem, where the source cannot be the destination seen another way:
// the new bytes need room before the old ones are freed, so the old ones
// must be given up, as cp, which empties the file first, does from the
// same state.

// Takes every block left: fill() leaves a little, then blocks go one by
// one until the filesystem, written out, has none for a one-block file.
bool fill_to_last_block(LoopFs& fs) {
  fill(fs, 0);
  const fs::path last = fs.root() / "last";
  const int fd = ::open(last.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st = {};
  off_t end = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  const off_t block = fs.block_size();
  bool full = false;
  for (int round = 0; round < 8 && !full; ++round) {
    for (int i = 0; i < 4096 && ::fallocate(fd, 0, end, block) == 0; ++i) end += block;
    fs.sync();
    full = ::fallocate(fd, 0, end, block) < 0 && errno == ENOSPC;
    if (!full) end += block;
  }
  ::close(fd);
  return full;
}

struct FullCase {
  std::string name;
  off_t size;  // of the source; the old file holds 20 000 000 bytes
  friend void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }
};

class ReplaceOnFullBtrfsTest : public OnFsTest, public ::testing::WithParamInterface<FullCase> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    use_own(FsKind::btrfs, 128 * MiB);
  }
};

TEST_P(ReplaceOnFullBtrfsTest, SucceedsAsCpDoes) {
  const FullCase& c = GetParam();
  LoopFs& other = SharedFs::get(FsKind::tmpfs);
  if (!other.ok()) GTEST_SKIP() << "tmpfs: " << other.why_not();
  const fs::path src = other.root() / ("full-btrfs-" + std::to_string(::getpid()) + "-" + c.name);
  ASSERT_TRUE(write_pattern_file(src, static_cast<std::size_t>(c.size), 8));
  struct Removed {
    fs::path path;
    ~Removed() { fs::remove(path); }
  } const removed{src};
  struct stat a = {};
  struct stat b = {};
  ASSERT_EQ(::stat(src.c_str(), &a), 0);
  ASSERT_EQ(::stat(on_.c_str(), &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev) << "the source and the destination on one filesystem";
  constexpr std::size_t old_size = 20000000;
  ASSERT_TRUE(write_pattern_file(on("dst"), old_size, 9));
  ASSERT_TRUE(write_pattern_file(on("by_cp"), old_size, 9));
  const std::string old = read_file(on("dst"));
  ASSERT_TRUE(fill_to_last_block(*fs_)) << "btrfs still has room";

  const std::string cp = "cp " + src.string() + " " + on("by_cp").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cp.c_str()), 0) << "cp cannot replace the file from this state";
  ASSERT_TRUE(same_bytes(on("by_cp"), src)) << "cp's copy";
  ASSERT_TRUE(fill_to_last_block(*fs_)) << "btrfs has room again after cp";

  const Outcome r = dravel_on({.args = {src.string(), "dst"}});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  if (r.status == 0) {
    EXPECT_EQ(r.out, progress(src.string(), "dst") + "done.\n");
    EXPECT_TRUE(same_bytes(on("dst"), src));
    EXPECT_EQ(mode_of(on("dst")), 0755U);
  } else {
    EXPECT_EQ(wrong_after_failure(read_file(on("dst")), read_file(src), old), "");
  }
}

INSTANTIATE_TEST_SUITE_P(SameBlocks, ReplaceOnFullBtrfsTest,
                         ::testing::Values(FullCase{"as_long", 20000000},
                                           FullCase{"a_byte_longer", 20000001},
                                           FullCase{"a_byte_shorter", 19999999}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A copy interrupted (SIGINT) or killed (SIGKILL) midway, growing an old
// file on ext4 by megabytes from tmpfs: whatever the run had reserved or
// written past the destination's end stays there if the run cannot give
// it back, so the run must put none there. The in-kernel copies are
// refused (copy_file_range and sendfile alike: either may move the whole
// file in one call), so that the bytes go by many writes and the run can
// be stopped between them.

enum class KillPoint { first_write, mid_copy, last_before_close };

const char* name_of(KillPoint p) {
  switch (p) {
    case KillPoint::first_write:
      return "first_write";
    case KillPoint::mid_copy:
      return "mid_copy";
    case KillPoint::last_before_close:
      return "last_call_before_close";
  }
  return "?";
}

void PrintTo(KillPoint p, std::ostream* os) { *os << name_of(p); }

// Where in a run's calls on the destination the point lies; -1 if nowhere.
long index_of(KillPoint p, const std::vector<Traced>& calls) {
  std::vector<long> written;
  long last_close = -1;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (writes.named(calls[i].name)) written.push_back(static_cast<long>(i));
    if (sys::close.named(calls[i].name)) last_close = static_cast<long>(i);
  }
  switch (p) {
    case KillPoint::first_write:
      return written.empty() ? -1 : written.front();
    case KillPoint::mid_copy:
      return written.size() < 3 ? -1 : written[written.size() / 2];
    case KillPoint::last_before_close:
      return last_close - 1;
  }
  return -1;
}

class InterruptedCopyTest : public OnFsTest,
                            public ::testing::WithParamInterface<std::tuple<KillPoint, int>> {
 protected:
  void SetUp() override {
    DravelTest::SetUp();
    if (!strace_works()) GTEST_SKIP() << why_strace_cannot();
    use_shared(FsKind::ext4);
  }
};

TEST_P(InterruptedCopyTest, LeavesNoBlocksPastTheEnd) {
  const auto [point, signal] = GetParam();
  LoopFs& other = SharedFs::get(FsKind::tmpfs);
  if (!other.ok()) GTEST_SKIP() << "tmpfs: " << other.why_not();
  const fs::path src = other.root() / ("interrupted-" + std::to_string(::getpid()));
  constexpr std::size_t size = 16 * MiB;
  const std::string source = big_pattern(size, 10);
  write_file(src, source);
  struct Removed {
    fs::path path;
    ~Removed() { fs::remove(path); }
  } const removed{src};
  ASSERT_EQ(fs::file_size(src), size);
  struct stat a = {};
  struct stat b = {};
  ASSERT_EQ(::stat(src.c_str(), &a), 0);
  ASSERT_EQ(::stat(on_.c_str(), &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev) << "the source and the destination on one filesystem";
  const std::string old = pattern_bytes(100000, 11);
  const fs::path dst = on("dst");
  const fs::path trace = path("trace");
  const std::vector<std::string> options =
      injecting({sys::copy_file_range("error=ENOSYS"), sys::sendfile("error=ENOSYS")});

  // The run's calls on the destination, uninterrupted, from the same state.
  write_file(dst, old);
  fs_->sync();
  const Outcome whole =
      dravel_on({.args = {src.string(), "dst"}, .wrapper = strace_tracing(trace, {dst}, options)});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::vector<Traced> calls = traced_calls(read_file(trace));
  const long index = index_of(point, calls);
  ASSERT_GE(index, 0) << "no " << name_of(point) << " among the run's calls:\n"
                      << calls_of(read_file(trace));
  const Point at = point_of(calls, static_cast<std::size_t>(index));
  fs::remove(dst);
  write_file(dst, old);
  fs_->sync();

  const Stopped s =
      stop_at({.args = {src.string(), "dst"}, .cwd = on_}, dir_, trace, {dst}, options, at, signal);

  if (!s.sent)
    GTEST_SKIP() << shown(at) << " was let go before the signal was sent:\n" << calls_of(s.log);
  SCOPED_TRACE(std::string("stopped at ") + shown(at) + " by " + ::strsignal(signal));
  EXPECT_TRUE(read_file(src) == source) << "the source changed";
  const std::string left = read_file(dst);
  if (s.outcome.status == 0) {
    EXPECT_TRUE(left == source) << "done., with other bytes";
  } else {
    EXPECT_EQ(wrong_after_failure(left, source, old), "");
  }
  expect_no_blocks_past_end(*fs_, dst);
  const off_t block = fs_->block_size();
  EXPECT_EQ(bytes_mapped_from(dst, (std::ssize(left) + block - 1) / block * block), 0)
      << "blocks mapped past the end, after a remount";
}

INSTANTIATE_TEST_SUITE_P(AtEachPoint, InterruptedCopyTest,
                         ::testing::Combine(::testing::Values(KillPoint::first_write,
                                                              KillPoint::mid_copy,
                                                              KillPoint::last_before_close),
                                            ::testing::Values(SIGINT, SIGKILL)),
                         [](const auto& info) {
                           return std::string(name_of(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) == SIGINT ? "_sigint" : "_sigkill");
                         });

}  // namespace
}  // namespace dravel_test
