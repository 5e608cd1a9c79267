#include "harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>

namespace dravel_test {

namespace {

fs::path make_temp_dir(const char* prefix) {
  std::string name = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    std::abort();
  }
  ::chmod(name.c_str(), 0755);
  return name;
}

// Child side of run(): only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(const Invocation& how, const fs::path& cwd, int out_fd, int err_fd,
                             std::vector<char*>& argv, std::vector<char*>& envp) {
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
  // that it might otherwise get.
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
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
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

const fs::path& dravel_binary() {
  static const fs::path copy = [] {
    const fs::path dir = make_temp_dir("dravel-bin-");
    const fs::path target = dir / "dravel";
    fs::copy_file(DRAVEL_BINARY, target);
    ::chmod(target.c_str(), 0755);
    return target;
  }();
  return copy;
}

Outcome run(const Invocation& how, const fs::path& dir) {
  const fs::path cwd = how.cwd.empty() ? dir : how.cwd;
  // Output goes to files outside the test's directory, so the directory
  // holds only what dravel made.
  const fs::path capture = make_temp_dir("dravel-out-");
  const fs::path out_path = capture / "out";
  const fs::path err_path = capture / "err";
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  std::vector<std::string> words = how.wrapper;
#ifdef DRAVEL_RUNNER
  // A dravel built for another processor runs under this emulator.
  words.push_back(DRAVEL_RUNNER);
#endif
  words.push_back(dravel_binary().string());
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
  if (pid == 0) exec_child(how, cwd, out_fd, err_fd, argv, envp);
  ::close(out_fd);
  ::close(err_fd);

  Outcome outcome;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  fs::remove_all(capture);
  return outcome;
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

mode_t mode_of(const fs::path& path) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) < 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// Bytes that differ from offset to offset and hold NULs and newlines, so a
// shifted, truncated or text-mangled copy cannot compare equal.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(gen() & 0xff);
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

blkcnt_t blocks_of(const fs::path& path) {
  struct stat st = {};
  ::stat(path.c_str(), &st);
  return st.st_blocks;
}

void DravelTest::SetUp() { dir_ = make_temp_dir("dravel-test-"); }

void DravelTest::TearDown() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace dravel_test
