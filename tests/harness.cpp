#include "harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string_view>

namespace dravel_test {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

fs::path make_temp_dir(const char* prefix) {
  std::string name = temp_name(prefix);
  if (::mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    std::abort();
  }
  ::chmod(name.c_str(), 0755);
  return name;
}

// Waits for a child to end, at most `limit`. Past that, kills it and every
// process of its group (a tracer's tracee, say) and reaps it. False when it
// had to be killed.
bool reap(pid_t pid, milliseconds limit, int& wstatus) {
  const auto deadline = steady_clock::now() + limit;
  // A pidfd turns ready when the child ends; without one, look again
  // every few milliseconds.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  while (true) {
    const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) {
      ended = true;
      break;
    }
    if (r < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid " << pid << ": " << std::strerror(errno);
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) break;
    pollfd ready = {pidfd, POLLIN, 0};
    ::poll(&ready, pidfd >= 0 ? 1 : 0,
           static_cast<int>(pidfd >= 0 ? left : std::min<decltype(left)>(left, 5)));
  }
  if (pidfd >= 0) ::close(pidfd);
  if (ended) return true;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// An anonymous file for a child's output: nothing to remove afterwards.
int capture_fd(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
    std::abort();
  }
  return fd;
}

std::string read_all(int fd) {
  std::string data;
  char chunk[65536];
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
}

// The program a run executes: the built file by its path, or `fd`, an
// anonymous copy of it, executed as it is. A wrapper (strace) is given the
// path: the copy closes on exec and never reaches it. An emulator, which
// opens the program by a path, is given the copy as /proc/self/fd/N: it
// opens its own inherited descriptor, and so runs the copy as nobody
// where the built file's directory is closed to nobody.
struct Program {
  std::string path;
  int fd = -1;
};

// Child side of run(): only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(const Program& program, bool emulated, const Invocation& how,
                             const fs::path& cwd, int out_fd, int err_fd, std::vector<char*>& argv,
                             std::vector<char*>& envp) {
  // Its own process group, so that a run past the time limit is killed
  // with everything it started.
  ::setpgid(0, 0);
  if (how.stdout_unread_pipe) {
    int p[2];
    if (::pipe(p) < 0) ::_exit(120);
    ::close(p[0]);
    ::dup2(p[1], STDOUT_FILENO);
  } else {
    ::dup2(out_fd, STDOUT_FILENO);
  }
  ::dup2(err_fd, STDERR_FILENO);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, STDIN_FILENO);
  // The harness's own descriptors must not reach dravel and take numbers
  // that it might otherwise get. The program's copy closes on exec.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != program.fd) ::close(fd);
  }
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  if (::chdir(cwd.c_str()) < 0) ::_exit(121);
  ::umask(how.umask);
  if (how.file_size_limit != RLIM_INFINITY) {
    const rlimit limit{how.file_size_limit, how.file_size_limit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (how.unprivileged) {
    if (::setgroups(0, nullptr) < 0 || ::setgid(nobody_gid) < 0 || ::setuid(nobody_uid) < 0)
      ::_exit(122);
  }
  for (int fd : how.closed) ::close(fd);
  if (program.fd >= 0 && emulated) ::fcntl(program.fd, F_SETFD, 0);
  if (program.fd >= 0 && how.wrapper.empty() && !emulated) {
    ::fexecve(program.fd, argv.data(), envp.data());
  } else {
    ::execvpe(argv[0], argv.data(), envp.data());
  }
  ::_exit(127);
}

Outcome run_program(const Program& program, const Invocation& how, const fs::path& cwd) {
  // Output goes to anonymous files, so the test's directory holds only
  // what dravel made and nothing is left to remove.
  const int out_fd = capture_fd("dravel-out");
  const int err_fd = capture_fd("dravel-err");

  std::vector<std::string> words = how.wrapper;
  // A dravel built for another processor runs under this emulator.
  const bool emulated = !tested_runner().empty();
  if (emulated) words.push_back(tested_runner());
  words.push_back(program.fd >= 0 && emulated ? "/proc/self/fd/" + std::to_string(program.fd)
                                              : program.path);
  words.insert(words.end(), how.args.begin(), how.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // A sanitized build's leak checker cannot run under a tracer (strace).
  std::string no_leak_check = "ASAN_OPTIONS=detect_leaks=0";
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (how.wrapper.empty() || std::string_view(*e).substr(0, 13) != "ASAN_OPTIONS=")
      envp.push_back(*e);
  }
  if (!how.wrapper.empty()) envp.push_back(no_leak_check.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) exec_child(program, emulated, how, cwd, out_fd, err_fd, argv, envp);
  Outcome outcome;
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
  } else {
    ::setpgid(pid, pid);
    int wstatus = 0;
    outcome.timed_out = !reap(pid, child_time_limit, wstatus);
    if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
  }
  outcome.out = read_all(out_fd);
  outcome.err = read_all(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return outcome;
}

// A copy of the program in an anonymous file that any user may execute,
// for a build tree that nobody cannot reach (one under /root): nothing is
// written where it would have to be removed, and a TMPDIR mounted noexec
// does not matter.
Program anonymous_copy() {
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
  int fd = ::memfd_create("dravel", MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("dravel", MFD_CLOEXEC);
  if (fd < 0) return {};
  const std::string bytes = read_file(tested_program());
  if (bytes.empty() ||
      ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fchmod(fd, 0755) < 0) {
    ::close(fd);
    return {};
  }
  return {tested_program(), fd};
}

struct Unprivileged {
  Program program;
  std::string why_not;  // empty when program runs as nobody
};

// Finds how nobody can run dravel: without arguments it must print its
// usage and end with status 1. The text counts, not the status alone: an
// emulator that cannot read the program ends with status 1 too.
const Unprivileged& unprivileged() {
  static const Unprivileged found = [] {
    if (::geteuid() != 0) return Unprivileged{{}, "needs root to switch to an unprivileged user"};
    const auto works = [](const Program& p) {
      const Outcome r = run_program(p, {.unprivileged = true}, "/");
      return r.status == 1 && r.out ==
                                  "Error: This command requires two arguments.\n"
                                  "Usage: dravel src dst\n";
    };
    if (const Program built{tested_program()}; works(built)) return Unprivileged{built, ""};
    if (const Program copy = anonymous_copy(); copy.fd >= 0) {
      if (works(copy)) return Unprivileged{copy, ""};
      ::close(copy.fd);
    }
    return Unprivileged{{}, "cannot switch to nobody, or nobody cannot execute dravel, here"};
  }();
  return found;
}

}  // namespace

const std::string& why_strace_cannot() {
  // Bounded: a tracer that cannot attach must not stall the suite.
  static const std::string why =
      std::system("command -v strace >/dev/null 2>&1") != 0
          ? "strace is missing (Debian package strace)"
      : std::system("timeout 20 strace -f -o /dev/null true >/dev/null 2>&1") != 0
          ? "strace cannot trace here (no ptrace?)"
          : "";
  return why;
}

bool strace_works() { return why_strace_cannot().empty(); }

namespace {

// The name the kernel gives an open file of `path`, which is what strace
// reads, and matches -P against, for a call on it: for a file under
// another mount namespace (reached through /proc/PID/root) the path inside
// that namespace, and from a chroot, where that namespace's root lies
// outside it, the path from that root. A file not there yet is named
// through its directory. Empty where it cannot be told.
std::string kernel_name(const fs::path& path) {
  std::string tail;
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    tail = "/" + path.filename().string();
  }
  if (fd < 0) return "";
  char name[PATH_MAX];
  const ssize_t n =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
  ::close(fd);
  return n > 0 ? std::string(name, static_cast<std::size_t>(n)) + tail : "";
}

}  // namespace

std::vector<std::string> strace_tracing(const fs::path& trace, const std::vector<fs::path>& paths,
                                        const std::vector<std::string>& options) {
  std::vector<std::string> words = {"strace", "-f", "-o", trace.string()};
  for (const fs::path& p : paths) {
    words.push_back("-P");
    words.push_back(p.string());
    if (const std::string name = kernel_name(p); !name.empty() && name != p.string()) {
      words.push_back("-P");
      words.push_back(name);
    }
  }
  for (const std::string& o : options) {
    words.push_back("-e");
    words.push_back(o);
  }
  return words;
}

std::string Syscall::set() const {
  std::string joined;
  for (const std::string& n : names_) joined += (joined.empty() ? "" : ",") + n;
  return joined;
}

bool Syscall::named(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

namespace {

// One line of a strace log: "PID name(args) = result", or, where another
// thread's call came between, "PID <... name resumed>) = result".
struct TraceLine {
  std::string_view name;
  std::string_view rest;  // from the opening parenthesis, or after "resumed>"
};

std::optional<TraceLine> parse_trace_line(std::string_view line) {
  line.remove_prefix(std::min(line.find_first_not_of("0123456789 "), line.size()));
  constexpr std::string_view resumed_open = "<... ";
  constexpr std::string_view resumed_close = " resumed>";
  if (line.starts_with(resumed_open)) {
    line.remove_prefix(resumed_open.size());
    const std::size_t end = line.find(resumed_close);
    if (end == std::string_view::npos) return std::nullopt;
    return TraceLine{line.substr(0, end), line.substr(end + resumed_close.size())};
  }
  const std::size_t paren = line.find('(');
  if (paren == std::string_view::npos || paren == 0) return std::nullopt;
  return TraceLine{line.substr(0, paren), line.substr(paren)};
}

std::vector<TraceLine> trace_lines(std::string_view trace) {
  std::vector<TraceLine> lines;
  while (!trace.empty()) {
    const std::size_t end = std::min(trace.find('\n'), trace.size());
    if (const auto line = parse_trace_line(trace.substr(0, end))) lines.push_back(*line);
    trace.remove_prefix(std::min(end + 1, trace.size()));
  }
  return lines;
}

// Whether `name` is one of strace's comma-separated `set`.
bool in_set(std::string_view set, std::string_view name) {
  while (true) {
    const std::size_t comma = set.find(',');
    if (set.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    set.remove_prefix(comma + 1);
  }
}

// The logs of strace_with, by path, and the injections that must show in
// each. A wrapper may serve several runs: each run's log is checked and
// removed, and whatever log is left is removed when the tests end.
struct InjectionLogs {
  std::map<std::string, std::vector<std::string>> must_fire;
  ~InjectionLogs() {
    for (const auto& [path, injections] : must_fire) ::unlink(path.c_str());
  }
};

InjectionLogs& injection_logs() {
  static InjectionLogs logs;
  return logs;
}

// The log a wrapper of strace_with writes, or empty for any other wrapper.
std::string injection_log_of(const std::vector<std::string>& wrapper) {
  const auto o = std::find(wrapper.begin(), wrapper.end(), "-o");
  if (o == wrapper.end() || o + 1 == wrapper.end()) return {};
  return injection_logs().must_fire.contains(*(o + 1)) ? *(o + 1) : std::string{};
}

// Fails the test for each injection that tampers with a result but never
// showed "(INJECTED)" on a call of its set: a fault that did not happen
// proves nothing, and a call the program makes under another name (a
// 32-bit program's ftruncate64) would otherwise pass unseen.
void check_injections_fired(const std::string& log) {
  const std::string trace = read_file(log);
  ::unlink(log.c_str());
  for (const std::string& injection : injection_logs().must_fire[log]) {
    const std::size_t colon = injection.find(':');
    const std::string_view how = std::string_view(injection).substr(colon + 1);
    if (!how.starts_with("error=") && !how.starts_with("retval=")) continue;
    const std::string_view set = std::string_view(injection).substr(0, colon);
    const std::vector<TraceLine> lines = trace_lines(trace);
    const bool fired = std::any_of(lines.begin(), lines.end(), [&](const TraceLine& line) {
      return in_set(set, line.name) && line.rest.ends_with("(INJECTED)");
    });
    if (!fired)
      ADD_FAILURE() << "the injection " << injection << " never fired; strace's log:\n" << trace;
  }
}

}  // namespace

std::vector<std::string> calls_in(const std::string& trace, const Syscall& call) {
  std::vector<std::string> calls;
  for (const TraceLine& line : trace_lines(trace)) {
    if (call.named(line.name)) calls.emplace_back(line.rest);
  }
  return calls;
}

std::vector<std::string> strace_with(const std::vector<std::string>& injections,
                                     const std::vector<fs::path>& paths, Fired fired) {
  std::string log = temp_name("dravel-strace");
  const int fd = ::mkstemp(log.data());
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
    log = "/dev/null";
  } else {
    ::close(fd);
    injection_logs().must_fire[log] =
        fired == Fired::each ? injections : std::vector<std::string>{};
  }
  std::vector<std::string> options;
  for (const std::string& i : injections) options.push_back("inject=" + i);
  return strace_tracing(log, paths, options);
}

namespace {

// The environment's value of `name`, or `built` when it is not set.
std::string from_environment(const char* name, const char* built) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : built;
}

}  // namespace

const std::string& tested_program() {
  static const std::string program = from_environment("DRAVEL_TEST_PROGRAM", DRAVEL_BINARY);
  return program;
}

// The program runs natively unless the environment names its emulator.
const std::string& tested_runner() {
  static const std::string runner = from_environment("DRAVEL_TEST_RUNNER", "");
  return runner;
}

const std::string& errno_oracle() {
  static const std::string oracle = from_environment("DRAVEL_TEST_ERRNO_ORACLE", ERRNO_ORACLE);
  return oracle;
}

Outcome run(const Invocation& how, const fs::path& dir) {
  const fs::path cwd = how.cwd.empty() ? dir : how.cwd;
  if (how.unprivileged && !why_not_unprivileged().empty()) {
    ADD_FAILURE() << "run as nobody: " << why_not_unprivileged();
    return {};
  }
  const Outcome r =
      run_program(how.unprivileged ? unprivileged().program : Program{tested_program()}, how, cwd);
  if (const std::string log = injection_log_of(how.wrapper); !log.empty())
    check_injections_fired(log);
  if (r.timed_out) {
    std::string line;
    for (const std::string& a : how.args) line += " '" + a + "'";
    ADD_FAILURE() << "dravel" << line << " still ran after " << child_time_limit.count()
                  << " ms and was killed";
  }
  return r;
}

const std::string& why_not_unprivileged() { return unprivileged().why_not; }

Helper::Helper(const std::function<int()>& body) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int status = 125;
    try {
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  ::setpgid(pid_, pid_);
}

Helper::~Helper() { finish(milliseconds{0}); }

int Helper::finish(milliseconds limit) {
  if (pid_ < 0) return status_;
  int wstatus = 0;
  if (reap(pid_, limit, wstatus) && WIFEXITED(wstatus)) status_ = WEXITSTATUS(wstatus);
  pid_ = -1;
  return status_;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& data, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int write_fifo(const fs::path& fifo, const std::string& data) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  const bool ok = write_all(fd, data.data(), data.size());
  return ::close(fd) == 0 && ok ? 0 : 1;
}

namespace {

// Copies all that `from` gives into `to`, either of them a FIFO. 0 when
// every byte went through, 1 otherwise.
int pump(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  char chunk[65536];
  while (ok) {
    const ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    ok = n > 0 && write_all(out, chunk, static_cast<std::size_t>(n));
  }
  if (in >= 0) ::close(in);
  if (out >= 0 && ::close(out) < 0) ok = false;
  return ok ? 0 : 1;
}

}  // namespace

int drain_fifo(const fs::path& fifo, const fs::path& into) { return pump(fifo, into); }

int feed_fifo(const fs::path& fifo, const fs::path& from) { return pump(from, fifo); }

PrivateMounts::PrivateMounts(const std::function<std::string()>& setup,
                             const std::function<void()>& teardown) {
  if (::geteuid() != 0) {
    why_not_ = "mounting needs root";
    return;
  }
  int ready[2];
  int hold[2];
  if (::pipe2(ready, O_CLOEXEC) < 0) {
    why_not_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(hold, O_CLOEXEC) < 0) {
    why_not_ = std::string("pipe: ") + std::strerror(errno);
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  process_ = std::make_unique<Helper>([&] {
    ::close(ready[0]);
    ::close(hold[1]);
    // "+" when all is mounted, else "-" and why not.
    std::string report = "+";
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) < 0) {
      report = std::string("-unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
      report = std::string("-cannot make the mounts private: ") + std::strerror(errno) +
               (errno == EINVAL ? " (\"/\" is no mount point: a bare chroot?)" : "");
    } else if (const std::string why = setup(); !why.empty()) {
      report = "-" + why;
    }
    write_all(ready[1], report.data(), report.size());
    ::close(ready[1]);
    if (report != "+") return 1;
    // Until the test lets go, or its process is gone.
    char byte = 0;
    while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
    }
    teardown();
    return 0;
  });
  ::close(ready[1]);
  ::close(hold[0]);
  hold_ = hold[1];
  std::string report;
  const auto deadline = steady_clock::now() + child_time_limit;
  while (true) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
    pollfd p = {ready[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) break;
    char chunk[256];
    const ssize_t n = ::read(ready[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (report != "+")
    why_not_ = report.empty() ? "the process for the mounts never answered" : report.substr(1);
}

PrivateMounts::~PrivateMounts() {
  if (hold_ >= 0) ::close(hold_);
  if (process_) process_->finish(std::chrono::seconds{10});
}

fs::path PrivateMounts::at(const fs::path& path) const {
  return fs::path("/proc") / std::to_string(process_ ? process_->pid() : -1) / "root" /
         path.relative_path();
}

mode_t mode_of(const fs::path& path) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) < 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// Bytes that differ from offset to offset and hold NULs and newlines, so a
// shifted, truncated or text-mangled copy cannot compare equal.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  // Eight bytes a draw: every test process builds megabytes of these.
  std::mt19937_64 gen(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = gen();
    std::memcpy(data.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return data;
}

void make_sparse(const fs::path& path, off_t size, const std::vector<Extent>& extents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  unsigned seed = 10;
  for (const Extent& e : extents) {
    const std::string data = pattern_bytes(e.length, seed++);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), e.offset), static_cast<ssize_t>(data.size()));
  }
  ::close(fd);
}

off_t bytes_of_blocks(const std::vector<Extent>& data, off_t block) {
  off_t blocks = 0;
  off_t next_free = 0;  // the first block not yet counted
  for (const Extent& e : data) {
    const off_t first = std::max(e.offset / block, next_free);
    const off_t end = (e.offset + static_cast<off_t>(e.length) + block - 1) / block;
    if (end > first) blocks += end - first;
    next_free = std::max(next_free, end);
  }
  return blocks * block;
}

bool reserve_past_end(const fs::path& path, off_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat st = {};
  const bool reserved = fd >= 0 && ::fstat(fd, &st) == 0 &&
                        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, bytes) == 0;
  if (fd >= 0) ::close(fd);
  return reserved;
}

Mapped mapped_from(const fs::path& path, off_t from) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  constexpr std::size_t most = 256;
  std::vector<std::uint64_t> room((sizeof(fiemap) + most * sizeof(fiemap_extent)) / 8 + 1);
  auto* map = reinterpret_cast<fiemap*>(room.data());
  map->fm_start = static_cast<std::uint64_t>(from);
  map->fm_length = FIEMAP_MAX_OFFSET - map->fm_start;
  map->fm_extent_count = most;
  const int r = ::ioctl(fd, FS_IOC_FIEMAP, map);
  ::close(fd);
  if (r < 0) return {};
  Mapped mapped = {.bytes = 0, .extents = static_cast<int>(map->fm_mapped_extents)};
  for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
    const fiemap_extent& e = map->fm_extents[i];
    const auto start = std::max<std::uint64_t>(e.fe_logical, map->fm_start);
    if (e.fe_logical + e.fe_length > start)
      mapped.bytes += static_cast<off_t>(e.fe_logical + e.fe_length - start);
  }
  return mapped;
}

off_t bytes_mapped_from(const fs::path& path, off_t from) { return mapped_from(path, from).bytes; }

// Where the file's data lies outside the blocks that `held` touches, as
// its filesystem tells by SEEK_DATA and SEEK_HOLE; empty when nowhere.
std::string data_outside(const fs::path& file, const std::vector<Extent>& held, off_t block) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file.string() + ": " + std::strerror(errno);
  const auto inside = [&](off_t at) {
    return std::any_of(held.begin(), held.end(), [&](const Extent& e) {
      const off_t first = e.offset / block * block;
      const off_t end = round_up(e.offset + static_cast<off_t>(e.length), block);
      return e.length > 0 && at >= first && at < end;
    });
  };
  std::string where;
  for (off_t data = ::lseek(fd, 0, SEEK_DATA); data >= 0 && where.empty();
       data = ::lseek(fd, data, SEEK_DATA)) {
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole <= data) break;
    for (off_t at = data / block * block; at < hole && where.empty(); at += block) {
      if (!inside(at))
        where = "data at " + std::to_string(at) + " (in " + std::to_string(data) + ".." +
                std::to_string(hole) + "), where SRC has no data";
    }
    data = hole;
  }
  ::close(fd);
  return where;
}

std::string wrong_after_failure(const std::string& left, const std::string& source,
                                const std::string& old, bool cut_refused) {
  const auto copied = static_cast<std::size_t>(
      std::mismatch(left.begin(), left.end(), source.begin(), source.end()).first - left.begin());
  if (!cut_refused && left.size() > std::max(old.size(), copied))
    return std::to_string(left.size()) + " bytes, more than the old " + std::to_string(old.size()) +
           " and the " + std::to_string(copied) + " copied: it looks longer than it is";
  for (std::size_t at = copied; at < left.size(); ++at) {
    if (left[at] != '\0' && (at >= old.size() || left[at] != old[at]))
      return "byte " + std::to_string(at) + " is neither the source's, the old one nor a zero";
  }
  return "";
}

blkcnt_t blocks_of(const fs::path& path) {
  struct stat st = {};
  ::stat(path.c_str(), &st);
  return st.st_blocks;
}

std::string temp_name(const std::string& prefix) {
  return (fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-XXXXXX"))
      .string();
}

void sweep_leftovers() {
  static bool swept = false;
  if (swept) return;
  swept = true;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const std::string name = e.path().filename().string();
    pid_t owner = 0;
    for (const std::string_view prefix : {"dravel-test-", "dravel-strace-", "dravel-fs-"}) {
      if (name.starts_with(prefix)) owner = std::atoi(name.c_str() + prefix.size());
    }
    if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    // Never removed through a mount: that would empty the file system. The
    // deepest go first; one still busy is detached, and gone once unused.
    std::vector<std::string> inside;
    std::ifstream mounts("/proc/self/mounts");
    for (std::string device, point, rest;
         mounts >> device >> point && std::getline(mounts, rest);) {
      if (point.rfind(e.path().string() + "/", 0) == 0) inside.push_back(point);
    }
    std::sort(inside.rbegin(), inside.rend());
    bool unmounted = true;
    for (const std::string& point : inside) {
      unmounted = unmounted && (::umount2(point.c_str(), MNT_DETACH) == 0 || errno == EINVAL);
    }
    if (unmounted) fs::remove_all(e.path(), ec);
  }
}

void DravelTest::SetUp() {
  sweep_leftovers();
  dir_ = make_temp_dir("dravel-test");
}

void StraceTest::SetUp() {
  DravelTest::SetUp();
  if (!strace_works()) GTEST_SKIP() << why_strace_cannot();
}

void DravelTest::hold_the_disk() {
  const fs::path tmp = dir_.parent_path();
  disk_ = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(disk_, 0) << tmp << ": " << std::strerror(errno);
  int held = 0;
  while ((held = ::flock(disk_, LOCK_EX)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(held, 0) << "flock " << tmp << ": " << std::strerror(errno);
}

void DravelTest::TearDown() {
  if (disk_ >= 0) ::close(disk_);
  std::error_code error;
  fs::remove_all(dir_, error);
  if (error) ADD_FAILURE() << "cannot remove " << dir_ << ": " << error.message();
}

}  // namespace dravel_test
