// dravel SRC DST: copy the bytes of SRC into DST, in place, and leave DST
// with mode 0755.
//
// Build scripts call this many times per build, so the whole run is a short
// straight line of system calls: no iostreams, no locale, nothing buffered,
// and the bytes themselves are moved by the kernel wherever it can.

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "errno_text.h"

namespace {

constexpr std::size_t buffer_size = std::size_t{128} * 1024;

// Owns one file descriptor. The destructor closes it once and ignores the
// result: after a failed close the descriptor is gone anyway, and a retry
// could close a descriptor that another open has just been given. errno is
// kept, so that closing on the way out of a failure does not change it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// writev(2) takes iovecs of non-const pointers but only reads through them.
iovec piece(std::string_view text) {
  return {const_cast<char*>(text.data()), text.size()};  // NOLINT(*-const-cast)
}

// Writes one message with one writev(2), going on after a partial write and
// after EINTR. Any other error drops the rest: output nobody reads must not
// stop a copy.
void emit(int fd, std::span<iovec> parts) {
  while (true) {
    while (!parts.empty() && parts.front().iov_len == 0) parts = parts.subspan(1);
    if (parts.empty()) return;
    const ssize_t n = ::writev(fd, parts.data(), static_cast<int>(parts.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto done = static_cast<std::size_t>(n);
    while (done >= parts.front().iov_len) {
      done -= parts.front().iov_len;
      parts = parts.subspan(1);
      if (parts.empty()) return;
    }
    parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + done;
    parts.front().iov_len -= done;
  }
}

void emit(int fd, std::string_view text) {
  iovec one = piece(text);
  emit(fd, {&one, 1});
}

// One line on standard error: "panic: OP PATH: description", where the
// description is the GNU C library's text for err (from a table made at
// build time, so that every C library gives the same words) with its first
// letter in lower case, as the rest of the line reads.
void panic(std::string_view op, std::string_view path, int err) {
  std::string_view text = "unknown error ";
  char number[16] = {};
  std::string_view tail;
  if (const char* desc = errno_description(err)) {
    text = desc;
  } else {
    tail = {number, std::to_chars(number, number + sizeof number, err).ptr};
  }
  char first = text.empty() ? '\0' : text.front();
  if (first >= 'A' && first <= 'Z') first = static_cast<char>(first - 'A' + 'a');
  if (!text.empty()) text.remove_prefix(1);
  iovec parts[] = {piece("panic: "), piece(op),   piece(" "),
                   piece(path),      piece(": "), {&first, first != '\0' ? 1U : 0U},
                   piece(text),      piece(tail), piece("\n")};
  emit(STDERR_FILENO, parts);
}

// A descriptor among 0, 1 and 2 that is closed at start would be handed to
// the first file this program opens, and "done." or a panic line would then
// land in the user's file. Fill each gap first. One poll(2) tells all three.
void occupy_standard_descriptors() {
  pollfd fds[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  if (::poll(fds, 3, 0) < 0) return;
  for (const pollfd& p : fds) {
    if ((p.revents & POLLNVAL) == 0) continue;
    // open() returns the lowest free number, which is this one.
    int fd = ::open("/dev/null", O_RDWR);
    // Without /dev (a bare chroot) any descriptor that refuses writes will
    // do: writes to an O_PATH descriptor fail and are ignored.
    if (fd < 0) fd = ::open("/", O_PATH);
    if (fd < 0) ::_exit(2);
  }
}

void ignore_signal(int sig) {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  ::sigaction(sig, &action, nullptr);
}

enum class Side { source, destination };

struct CopyResult {
  off_t copied = 0;   // bytes moved, or where the destination must end
  off_t written = 0;  // end of the last byte written into the destination
  int error = 0;      // errno of the failure, 0 when the copy is complete
  Side side = Side::destination;
};

// Errors by which the kernel says it cannot copy between these two files
// (wrong kind of file, different filesystems, no support, a limit of the
// interface): the data itself is fine and a plainer method may still work.
bool kernel_copy_unavailable(int err) {
  switch (err) {
    case ENOSYS:
    case EXDEV:
    case EINVAL:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EPERM:
    case EBADF:
    case ETXTBSY:
    case EOVERFLOW:
    case EISDIR:
      return true;
    default:
      return false;
  }
}

// Writes all of data; a write that takes nothing would loop for ever, and
// the only reason a regular file gives for it is a full device.
int write_all(int out, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(out, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

// The ways to move bytes, fastest first. copy_file_range shares extents on
// copy-on-write filesystems and copies inside the kernel elsewhere on one
// filesystem; sendfile copies inside the kernel across filesystems (tmpfs
// to ext4, say); read and write work for anything.
enum class Method { copy_file_range, sendfile, read_write };

// The largest request per call: copy_file_range takes any size but a
// bounded one keeps a copy interruptible; sendfile moves at most this much.
std::size_t request_limit(Method method) {
  switch (method) {
    case Method::copy_file_range:
      return std::size_t{1} << 30;
    case Method::sendfile:
      return 0x7ffff000;
    case Method::read_write:
      break;
  }
  return buffer_size;
}

// One call of `method`: the number of bytes moved, 0 at the end of the
// source, or -1 with errno set and `failed` naming the side at fault.
ssize_t transfer(Method method, int in, int out, std::size_t want, std::span<std::byte> buffer,
                 Side& failed) {
  failed = Side::destination;
  switch (method) {
    case Method::copy_file_range:
      return ::copy_file_range(in, nullptr, out, nullptr, want, 0);
    case Method::sendfile:
      return ::sendfile(out, in, nullptr, want);
    case Method::read_write:
      break;
  }
  const ssize_t n = ::read(in, buffer.data(), std::min(want, buffer.size()));
  if (n <= 0) {
    failed = Side::source;
    return n;
  }
  if (const int err = write_all(out, buffer.first(static_cast<std::size_t>(n)))) {
    errno = err;
    return -1;
  }
  return n;
}

// Moves bytes from the source's position into the destination at its
// position: `length` of them, or every byte up to the end of the source
// when length is negative. A method that the kernel cannot use for these
// two files hands over to the next one where it stopped, so no byte is
// copied twice or skipped; `method` keeps that choice for the next range.
// `copied` says how far it got before the end.
CopyResult copy_range(int in, int out, off_t length, Method& method, std::span<std::byte> buffer) {
  CopyResult result;
  while (length < 0 || result.copied < length) {
    std::size_t want = request_limit(method);
    if (length >= 0) want = std::min(want, static_cast<std::size_t>(length - result.copied));
    Side failed = Side::destination;
    const ssize_t n = transfer(method, in, out, want, buffer, failed);
    if (n > 0) {
      result.copied += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Files under /proc and /sys claim a size of 0 or one larger than their
    // content, and an in-kernel copy may trust it and stop at once. A zero
    // after some bytes is the end; a zero before any is only believed from
    // read().
    const bool hand_over = method != Method::read_write &&
                           (n == 0 ? result.copied == 0 : kernel_copy_unavailable(errno));
    if (hand_over) {
      method = static_cast<Method>(static_cast<int>(method) + 1);
      continue;
    }
    if (n == 0) break;
    result.error = errno;
    result.side = failed;
    return result;
  }
  result.written = result.copied;
  return result;
}

// Makes [from, to) of the destination read as zeros where it held old bytes:
// punched out where the filesystem can, written as zeros where it cannot.
int clear_range(int out, off_t from, off_t to, std::span<std::byte> buffer) {
  if (::fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0) return 0;
  if (::lseek(out, from, SEEK_SET) < 0) return errno;
  std::fill(buffer.begin(), buffer.end(), std::byte{0});
  while (from < to) {
    const auto n =
        static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(buffer.size())));
    if (const int err = write_all(out, buffer.first(n))) return err;
    from += static_cast<off_t>(n);
  }
  return 0;
}

// Finds the first data at or after `pos` and the hole that ends it, both
// within `size`, and leaves the source's position at the data. data ==
// size when only a hole is left. False, with errno set, when the source
// cannot say.
bool find_data(int in, off_t pos, off_t size, off_t& data, off_t& hole) {
  data = ::lseek(in, pos, SEEK_DATA);
  if (data < 0 && errno == ENXIO) data = size;
  if (data < 0) return false;
  data = std::min(data, size);
  hole = size;
  if (data == size) return true;
  hole = ::lseek(in, data, SEEK_HOLE);
  if (hole < 0 || ::lseek(in, data, SEEK_SET) < 0) return false;
  hole = std::min(hole, size);
  return true;
}

// Copies a regular file that has holes, data range by data range, so that
// the holes stay holes. Old bytes of the destination under a hole are
// cleared; beyond its old end there is nothing to clear. Returns in
// `copied` the length the destination must have.
CopyResult copy_sparse(int in, int out, off_t size, off_t old_size, std::span<std::byte> buffer) {
  CopyResult result;
  auto method = Method::copy_file_range;
  off_t pos = 0;
  off_t out_pos = 0;  // the destination's position, -1 when unknown
  while (pos < size) {
    off_t data = 0;
    off_t hole = 0;
    if (!find_data(in, pos, size, data, hole)) {
      // Some files (under /proc, say) look sparse but cannot be asked
      // where their data is: they are copied as a stream.
      if (pos == 0) return copy_range(in, out, -1, method, buffer);
      result.error = errno;
      result.side = Side::source;
      return result;
    }
    if (pos < std::min(data, old_size)) {
      result.error = clear_range(out, pos, std::min(data, old_size), buffer);
      if (result.error != 0) return result;
      out_pos = -1;
    }
    if (data == size) break;
    if (out_pos != data && ::lseek(out, data, SEEK_SET) < 0) {
      result.error = errno;
      return result;
    }
    const CopyResult part = copy_range(in, out, hole - data, method, buffer);
    if (part.copied > 0) result.written = data + part.copied;
    if (part.error != 0 || part.copied < hole - data) {
      // An error, or the source ended before the size it claimed: the copy
      // ends there too.
      result.error = part.error;
      result.side = part.side;
      result.copied = data + part.copied;
      return result;
    }
    pos = out_pos = hole;
  }
  result.copied = size;
  return result;
}

// From this size on, reserving the destination's blocks before the copy
// pays: the filesystem allocates once instead of as the pages come.
constexpr off_t preallocate_from = off_t{1} << 20;

// Chooses how to copy. Between two regular files a copy-on-write filesystem
// shares the whole source, holes included, in one call. Failing that, a
// file with fewer allocated blocks than its size has holes (or is
// compressed), and only then is it worth asking where its data lies.
// Devices, FIFOs and sockets as destination get every byte, zeros included.
CopyResult copy_file(int in, const struct stat& src, int out, const struct stat& dst,
                     std::span<std::byte> buffer) {
  const bool both_regular = S_ISREG(src.st_mode) && S_ISREG(dst.st_mode);
  // Any failure only means no sharing here (another filesystem, no
  // support); the methods below report real errors.
  if (both_regular && ::ioctl(out, FICLONE, in) == 0) {
    return {.copied = src.st_size, .written = src.st_size};
  }
  if (both_regular && src.st_blocks < src.st_size / 512) {
    return copy_sparse(in, out, src.st_size, dst.st_size, buffer);
  }
  // A hint only: the length stays as it is, and a filesystem that cannot
  // reserve, or has no room, says so again when the bytes are written.
  if (both_regular && src.st_size >= preallocate_from) {
    ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, src.st_size);
  }
  auto method = Method::copy_file_range;
  return copy_range(in, out, -1, method, buffer);
}

}  // namespace

int main(int argc, char* argv[]) {
  occupy_standard_descriptors();
  // Output nobody reads must not kill the copy, and a file-size limit must
  // give an error line, not a dead process.
  ignore_signal(SIGPIPE);
  ignore_signal(SIGXFSZ);

  if (argc != 3) {
    emit(STDOUT_FILENO,
         "Error: This command requires two arguments.\n"
         "Usage: dravel src dst\n");
    return 1;
  }
  const char* const src_path = argv[1];
  const char* const dst_path = argv[2];

  {
    iovec parts[] = {piece("Copying "), piece(src_path), piece(" to "), piece(dst_path),
                     piece(" ...  ")};
    emit(STDOUT_FILENO, parts);
  }

  const UniqueFd src(::open(src_path, O_RDONLY | O_NOCTTY));
  if (!src) {
    panic("open", src_path, errno);
    return 2;
  }

  // Open an existing destination as it is, without truncating it: the copy
  // goes in place. Only when it is missing is it created; the handle of the
  // create is the one written, so that a umask that takes the owner's write
  // bit cannot lock us out of the file we have just made.
  UniqueFd dst(::open(dst_path, O_WRONLY | O_NOCTTY));
  if (!dst && errno == ENOENT)
    dst = UniqueFd(::open(dst_path, O_WRONLY | O_CREAT | O_NOCTTY, 0666));
  if (!dst) {
    panic("open", dst_path, errno);
    return 2;
  }

  struct stat src_st = {};
  struct stat dst_st = {};
  if (::fstat(src.get(), &src_st) < 0) {
    panic("read", src_path, errno);
    return 2;
  }
  if (::fstat(dst.get(), &dst_st) < 0) {
    panic("write", dst_path, errno);
    return 2;
  }
  const bool regular = S_ISREG(dst_st.st_mode);

  // The same file under another name (a link, the same path): its bytes are
  // already there, and copying them onto themselves only risks them.
  if (src_st.st_dev != dst_st.st_dev || src_st.st_ino != dst_st.st_ino) {
    alignas(4096) static std::byte buffer[buffer_size];
    const CopyResult copy = copy_file(src.get(), src_st, dst.get(), dst_st, buffer);
    if (copy.error != 0) {
      if (copy.side == Side::source) {
        panic("read", src_path, copy.error);
      } else {
        panic("write", dst_path, copy.error);
      }
      return 2;
    }
    // A longer old destination would keep its tail after the new bytes, and
    // a trailing hole is written by nothing but the length.
    if (regular && std::max(dst_st.st_size, copy.written) != copy.copied &&
        ::ftruncate(dst.get(), copy.copied) < 0) {
      panic("write", dst_path, errno);
      return 2;
    }
  }

  // The mode goes on the open handle, not the path: the path may by now
  // name another file. Devices, FIFOs and sockets keep theirs: making
  // /dev/null 0755 would change it for the whole system.
  if (regular && (dst_st.st_mode & 07777) != 0755) ::fchmod(dst.get(), 0755);

  emit(STDOUT_FILENO, "done.\n");
  return 0;
}
