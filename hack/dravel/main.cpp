// dravel SRC DST: copy the bytes of SRC into DST, in place, and leave DST
// with mode 0755.
//
// Build scripts call this many times per build, so the whole run is a short
// straight line of system calls: no iostreams, no locale, nothing buffered,
// and the bytes themselves are moved by the kernel wherever it can.
//
// The copy, from the fastest way to the plainest; copy_file() chooses the
// way once, for a plain DST (a device, FIFO or kernel setting only ever
// gets a stream):
//
//   clone   FICLONE: SRC and DST on one copy-on-write filesystem (XFS,
//           Btrfs) share SRC's extents, holes and all, in one call,
//           whatever the size. Then SRC is asked whether it changed.
//   sparse  a regular SRC with fewer blocks than its length (or blocks past
//           its end hiding a hole): its data ranges (SEEK_DATA,
//           SEEK_HOLE), each read and written through the 128 KiB buffer,
//           its blocks of zeros left holes, old bytes under its holes
//           punched out. One read and one write per 128 KiB.
//   stream  anything else: copy_file_range, inside the kernel on one
//           filesystem, sharing extents where it can; where it refuses
//           (across filesystems, or any other failure), read and write
//           from where it stopped. Two calls per 128 KiB.
//
// Each rule of DST has one owner:
//
//   prepare()        before the copy: cuts what lies past SRC's end, or
//                    gives back what an old DST holds past its own
//   write_all()      every write into DST, and the one retry after room is
//                    made on a full filesystem
//   shrink()         every cut of DST; refused where DST may be SRC
//   settle_view()    whether DST may be SRC seen another way, asked once,
//                    before any byte of DST changes; read by shrink() and
//                    give_back() alone
//   give_back()      the blocks DST holds past its end
//   finish()         where DST ends, after every way, and whatever failed
//   again()          the one retry of a call a signal interrupted
//
// Little is done ahead that a run stopped anywhere would leave to undo: no
// blocks are reserved and no length is probed; the cut ahead takes only
// bytes the copy writes again or that lie past SRC's end. Only the length
// a sparse copy gives DST ahead (a hole, so that XFS and Btrfs keep no
// blocks in SRC's holes) stays after a run killed before finish() takes
// it back from a failed one.

// Offsets and lengths are off_t, which the C library makes 64 bits wide on
// 32-bit processors only when asked before its first header; musl's is
// always. Asked here, the one-line build needs no flag on any processor.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace {

// Offsets and lengths are compared and added as off_t; a 32-bit off_t
// (a build that set _FILE_OFFSET_BITS to 32) would wrap on files of 2 GiB
// and more.
static_assert(sizeof(off_t) == 8, "dravel needs a 64-bit off_t");

constexpr std::size_t buffer_size = std::size_t{128} * 1024;

// Makes `call` again for as long as a signal interrupts it: every call
// that waits for a disk or a pipe may be, and none is worth failing for it.
template <typename Call>
auto again(Call call) {
  decltype(call()) result;
  while ((result = call()) < 0 && errno == EINTR) {
  }
  return result;
}

// writev(2) takes iovecs of non-const pointers but only reads through them.
// Texts are measured here rather than made string_views: that constructor
// is noexcept around a call the compiler may think can throw, which pulls
// the C++ runtime into a one-line build.
iovec piece(const char* text, std::size_t size) {
  return {const_cast<char*>(text), size};  // NOLINT(*-const-cast)
}

iovec piece(const char* text) { return piece(text, std::strlen(text)); }

// Writes one message with one writev(2), going on after a partial write.
// An error drops the rest: output nobody reads must not stop a copy.
void emit(int fd, std::span<iovec> parts) {
  while (true) {
    while (!parts.empty() && parts.front().iov_len == 0) parts = parts.subspan(1);
    if (parts.empty()) return;
    const ssize_t n =
        again([&] { return ::writev(fd, parts.data(), static_cast<int>(parts.size())); });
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

void emit(int fd, const char* text) {
  iovec one = piece(text);
  emit(fd, {&one, 1});
}

// glibc's description of err, or nullptr for a number it does not
// describe; the table is at the end of this file.
const char* errno_description(int err);

// Ends the run as err(3) would: one line on standard error, "panic: OP
// PATH: description", and status 2. The description is the GNU C
// library's text for err (from the table at the end, so that every C library
// gives the same words) with its first letter in lower case, as the rest
// of the line reads. The kernel closes both files on the way out.
// `n` in decimal at `to`, no further than `end`; where the digits end.
// The one call of std::to_chars: g++ inlines it there, where at two calls
// it leaves an instance of the C++ library's code in the static build.
[[gnu::noinline]] char* decimal(char* to, char* end, int n) {
  return std::to_chars(to, end, n).ptr;
}

[[noreturn]] void fail(const char* op, const char* path, int err) {
  const char* text = errno_description(err);
  char number[16] = {};
  iovec tail = piece(number, 0);
  if (text == nullptr) {
    text = "unknown error ";
    tail.iov_len = static_cast<std::size_t>(decimal(number, number + sizeof number, err) - number);
  }
  char first = text[0];
  if (first >= 'A' && first <= 'Z') first = static_cast<char>(first - 'A' + 'a');
  iovec parts[] = {piece("panic: "), piece(op),       piece(" "), piece(path), piece(": "),
                   piece(&first, 1), piece(text + 1), tail,       piece("\n")};
  emit(STDERR_FILENO, parts);
  ::_exit(2);
}

// A descriptor among 0, 1 and 2 that is closed at start would be handed to
// the first file this program opens, and "done." or a panic line would then
// land in the user's file. Fill each gap first. One poll(2) tells all three.
void occupy_standard_descriptors() {
  pollfd fds[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  if (::poll(fds, 3, 0) < 0) return;
#pragma GCC unroll 1
  // Three opens unrolled would cost 112 bytes more than the loop saves time.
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

// Opens the destination for writing, creating it only when it is missing.
// Two opens, not one with O_CREAT: with fs.protected_regular set, an
// O_CREAT open of another user's file in a sticky directory (/tmp) fails
// even for root, while a plain open of it is allowed. The handle of the
// create is the one written, so that a umask that takes the owner's write
// bit cannot lock us out of the file we have just made.
int open_destination(const char* path, bool& created) {
  const int fd = ::open(path, O_WRONLY | O_NOCTTY);
  created = fd < 0 && errno == ENOENT;
  if (!created) return fd;
  return ::open(path, O_WRONLY | O_CREAT | O_NOCTTY, 0666);
}

// Whether `value` is among `table`'s. A loop of the program's own: the
// library's algorithms bring the C++ runtime into a one-line clang build,
// or their instances' names into the static one's check.
bool in_table(std::span<const std::uint32_t> table, unsigned long value) {
  for (const std::uint32_t entry : table) {  // NOLINT(readability-use-anyofallof)
    if (entry == value) return true;
  }
  return false;
}

// Files of the kernel's own filesystems (sysfs, procfs, cgroup, message
// queues and the like) look like regular files but are settings or objects
// of the running system: their mode is the system's access control, and
// their length means nothing. They take the bytes and are otherwise left
// alone.
bool kernel_filesystem(const struct statfs& fs) {
  // A table, not a switch: the compiler makes a switch over scattered
  // numbers a long chain of comparisons. The last five are not in every
  // <linux/magic.h>: configfs, fusectl, mqueue, nfsd and rpc_pipefs.
  static constexpr std::uint32_t kernel_magics[] = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC,          CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
      DEBUGFS_MAGIC,    TRACEFS_MAGIC,        SECURITYFS_MAGIC,   BPF_FS_MAGIC,
      EFIVARFS_MAGIC,   PSTOREFS_MAGIC,       SELINUX_MAGIC,      SMACK_MAGIC,
      BINFMTFS_MAGIC,   RDTGROUP_SUPER_MAGIC, XENFS_SUPER_MAGIC,  0x62656570,
      0x65735543,       0x19800202,           0x6e667364,         0x67596969};
  const auto type = static_cast<unsigned long>(fs.f_type);
  return in_table(kernel_magics, type);
}

// The end of the block of `unit` bytes that holds the byte before `at`.
off_t round_up(off_t at, off_t unit) { return (at + unit - 1) / unit * unit; }

// ftruncate(2) to `length`. A cut may lack room the first time on a full
// Btrfs, which writes metadata to make it: it is tried twice. 0 or the
// errno. Every cut goes through shrink(); the grows and give_back()'s
// ftruncate to DST's own length, which take no byte, call it directly.
int resize(int fd, off_t length) {
  for (int tries = 0; again([&] { return ::ftruncate(fd, length); }) < 0;) {
    if (++tries == 2) return errno;
  }
  return 0;
}

int punch(int fd, off_t offset, off_t length) {
  return again([&] {
           return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
         }) < 0
             ? errno
             : 0;
}

enum class Side { source, destination };

struct CopyResult {
  off_t length = 0;               // DST holds SRC's first `length` bytes
  int error = 0;                  // errno of the failure, 0 when the copy is complete
  Side side = Side::destination;  // which file failed
};

// The block a file's filesystem prefers for I/O.
off_t io_block_of(const struct stat& st) { return std::max<off_t>(st.st_blksize, 512); }

// Whether DST may be SRC seen another way: known not, or maybe (then it
// is never cut).
enum class View { no, maybe };

// The file the bytes go into, and what the copy knows of it. prepare()
// sets it up; after that only shrink() changes it (old_end falls), but
// for the length a sparse copy keeps it at, set once.
struct Destination {
  int fd = -1;
  int source = -1;         // SRC, of which DST may be another view
  bool resizable = false;  // a plain file: its length and blocks are ours to set
  bool created = false;    // made by this run: nothing lay past its end
  off_t io_block = 512;    // its I/O block, the unit zeros become holes in
  off_t fs_block = 512;    // its filesystem's block
  struct statfs fs = {};   // its filesystem, of an old one
  off_t old_size = 0;      // its length once prepared: a failed copy ends no further
  off_t old_end = 0;       // old bytes lie before this offset, and are written over
  off_t kept_length = 0;   // the length a sparse copy keeps it at; 0: none
  bool cleared = false;    // old bytes under a hole of SRC were cleared
  View view = View::no;
  struct statfs source_fs = {};  // SRC's filesystem, once asked (type 0: not yet)
};

// SRC's filesystem, asked once, where a step needs it. A failed question
// leaves it zero: neither the kernel's, nor one that shows other files.
const struct statfs& source_fs_of(Destination& out) {
  if (out.source_fs.f_type == 0) ::fstatfs(out.source, &out.source_fs);
  return out.source_fs;
}

// Filesystems through which one file may be seen under another device
// number: overlayfs, FUSE, NFS, SMB (two numbers), 9p, Ceph and eCryptfs;
// and one that could not be asked (0), which may be any.
bool shows_other_files(const struct statfs& fs) {
  static constexpr std::uint32_t magics[] = {0,          0x794c7630, 0x65735546, 0x6969, 0xfe534d42,
                                             0xff534d42, 0x01021997, 0x00c36400, 0xf15f};
  return in_table(magics, static_cast<unsigned long>(fs.f_type));
}

// A file's length and modification time, as it is now, past any cache of
// them (a FUSE or NFS view keeps one): statx(2) with AT_STATX_FORCE_SYNC
// where the kernel has it, fstat(2) else. Not every C library this is
// built with declares statx: its answer is read as the kernel lays it
// out, the length at byte 40, the modification time's seconds at 112 and
// nanoseconds at 120. False when neither answers.
struct Seen {
  std::int64_t size = -1;
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

bool seen_now(int fd, Seen& seen) {
  constexpr std::uint32_t wanted = 0x200U | 0x40U;  // STATX_SIZE, STATX_MTIME
  alignas(8) unsigned char answer[256] = {};
  std::uint32_t mask = 0;
  if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, wanted, answer) == 0 &&
      (std::memcpy(&mask, answer, sizeof mask), (mask & wanted) == wanted)) {
    std::memcpy(&seen.size, answer + 40, sizeof seen.size);
    std::memcpy(&seen.seconds, answer + 112, sizeof seen.seconds);
    std::memcpy(&seen.nanoseconds, answer + 120, sizeof seen.nanoseconds);
    return true;
  }
  struct stat st = {};
  if (::fstat(fd, &st) < 0) return false;
  seen = {st.st_size, st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  return true;
}

// Whether DST and SRC, asked now, may be one file: one length, and, with
// `times`, one modification time as finely as both tell it. A view may
// keep it more coarsely (SMB to a tenth of a microsecond, SFTP to the
// second): a fraction of 0 on either side, or one within a microsecond,
// is the same time. True where either cannot be asked.
bool look_alike(const Destination& out, bool times) {
  Seen dst;
  Seen src;
  if (!seen_now(out.fd, dst) || !seen_now(out.source, src)) return true;
  const auto apart = static_cast<std::int64_t>(dst.nanoseconds) - src.nanoseconds;
  return dst.size == src.size &&
         (!times || (dst.seconds == src.seconds && (dst.nanoseconds == 0 || src.nanoseconds == 0 ||
                                                    (apart < 1000 && apart > -1000))));
}

// Whether DST and SRC begin with other bytes: then they are two files,
// whatever their times say (two written within one tick of the clock
// show one time). DST is open for writing only: it is read through a
// descriptor of its own, opened through /proc. Where either cannot be
// read, nothing is told. `buffer` is the copy's, not yet in use.
bool other_bytes(const Destination& out, std::span<std::byte> buffer) {
  char name[32] = "/proc/self/fd/";
  *decimal(name + 14, name + sizeof name - 1, out.fd) = '\0';
  const int fd = ::open(name, O_RDONLY | O_NOCTTY);
  if (fd < 0) return false;
  const std::span<std::byte> dst = buffer.first(buffer.size() / 2);
  const std::span<std::byte> src = buffer.last(buffer.size() / 2);
  const ssize_t a = again([&] { return ::pread(fd, dst.data(), dst.size(), 0); });
  const ssize_t b = again([&] { return ::pread(out.source, src.data(), src.size(), 0); });
  ::close(fd);
  // Only the bytes both gave are held against each other: a short read
  // tells nothing.
  const auto both = static_cast<std::size_t>(std::max<ssize_t>(0, std::min(a, b)));
  return std::memcmp(dst.data(), src.data(), both) != 0;
}

// Whether DST may be SRC seen another way (an overlay and its upper
// directory, a FUSE view and the directory it shows), which no device and
// inode number tells: a cut of DST would then be a cut of SRC, and take
// bytes SRC has yet to give. Only where one of the two lies on a
// filesystem that shows other files can it be; then it may be where both,
// asked now, look alike and begin with the same bytes. Nothing is changed
// to find out, and it is asked before any byte of DST is, as DST's own
// writes would move the time it is judged by. A question that goes
// unanswered counts as maybe. Settled once, by prepare(), and read by
// shrink() and give_back() alone. Cold: past two tests of numbers it asks
// anything only where a view is possible.
[[gnu::cold]] void settle_view(Destination& out, const struct stat& old, const struct stat& source,
                               std::span<std::byte> buffer) {
  // A new file is no other; nor is a stream. One filesystem is one type:
  // SRC's need not be asked.
  if (out.created || !S_ISREG(source.st_mode)) return;
  if (source.st_dev == old.st_dev) out.source_fs = out.fs;
  if ((shows_other_files(out.fs) || shows_other_files(source_fs_of(out))) &&
      look_alike(out, true) && !other_bytes(out, buffer))
    out.view = View::maybe;
}

// Every cut of DST, to `length`: refused where DST may be SRC (-1);
// otherwise 0 or the errno of the cut. Old bytes then end there at most.
// One file has one length: two that no longer show one (SRC shrank as it
// was copied) are two, and DST is cut.
int shrink(Destination& out, off_t length) {
  if (out.view == View::maybe && look_alike(out, false)) return -1;
  if (const int err = resize(out.fd, length)) return err;
  out.old_end = std::min(out.old_end, length);
  return 0;
}

// Gives up the old bytes from `from` on. A sparse copy gets its length
// back at once, as a hole, so that no later write lands past the end (a
// help only: finish() sets the length). 0 when they are gone.
int give_up_old_bytes(Destination& out, off_t from) {
  const int err = shrink(out, from);
  if (err == 0 && out.kept_length > from) resize(out.fd, out.kept_length);
  return err;
}

// Overwriting in place on a copy-on-write filesystem (Btrfs) needs room
// for the new extents before the old ones are freed: on a full one, the
// old bytes ahead of the copy are given up, once. True when the write may
// be made again.
bool make_room(Destination& out, int err) {
  if (err != ENOSPC && err != EDQUOT) return false;
  const off_t pos = ::lseek(out.fd, 0, SEEK_CUR);
  return pos >= 0 && pos < out.old_end && give_up_old_bytes(out, pos) == 0;
}

// Writes all of `data` at DST's position. Every write into DST, and every
// decision to write again, is here: after a write that took part or none
// (a regular file takes none only when its device is full), once room is
// made. A retry writes the same bytes at the same offset. 0, or the errno
// to tell. Out of line: inlined at its two calls it would cost 200 bytes.
[[gnu::noinline]] int write_all(Destination& out, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = again([&] { return ::write(out.fd, data.data(), data.size()); });
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    const int err = n == 0 ? ENOSPC : errno;
    if (!make_room(out, err)) return err;
  }
  return 0;
}

// The most Linux moves in one read, write or copy_file_range call
// (INT_MAX rounded down to a 4 KiB page); asking for more only gets this.
constexpr std::size_t kernel_request_max = 0x7ffff000;

// Moves every byte from the source's position to its end into the
// destination at its position: copy_file_range first, which copies inside
// the kernel on one filesystem (sharing extents where it can), then, from
// where it stopped, read and write. copy_file_range fails across
// filesystems (EXDEV), for kinds of file it cannot copy, and for errors
// that do not say which file failed: read and write then go on, and name
// the failing file themselves. sendfile is not a step between: across
// filesystems it moves the bytes through a 64 KiB pipe, slower than 128 KiB
// reads and writes (docs/benchmarks.md).
CopyResult stream(int in, Destination& out, std::span<std::byte> buffer) {
  CopyResult result = {};
  for (bool kernel = true;;) {
    if (kernel) {
      const ssize_t n = again(
          [&] { return ::copy_file_range(in, nullptr, out.fd, nullptr, kernel_request_max, 0); });
      if (n > 0) result.length += n;
      // Files under /proc and /sys claim a size of 0 or one larger than
      // their content, and an in-kernel copy may trust it and stop at once:
      // a zero before any byte is only believed from read(). A zero after
      // some bytes is the end.
      if (n == 0 && result.length > 0) return result;
      kernel = n > 0;
      continue;
    }
    const ssize_t n = again([&] { return ::read(in, buffer.data(), buffer.size()); });
    if (n <= 0) {
      if (n < 0) result = {.length = result.length, .error = errno, .side = Side::source};
      return result;
    }
    if (const int err = write_all(out, buffer.first(static_cast<std::size_t>(n)))) {
      result.error = err;
      return result;
    }
    result.length += n;
  }
}

// Finds the first data at or after `pos` and the hole that ends it. `data`
// is -1 when none is left; `hole` -1 when the filesystem reports one at or
// before the data it has just shown: the rest is then data. Each answer
// moves the copy on, so odd answers cannot make it loop. False, with
// errno, when the source cannot say.
bool find_data(int in, off_t pos, off_t& data, off_t& hole) {
  hole = -1;
  data = ::lseek(in, pos, SEEK_DATA);
  if (data >= 0) {
    data = std::max(data, pos);
    hole = ::lseek(in, data, SEEK_HOLE);
  }
  if (data < 0 || hole < 0) {
    data = -1;
    return errno == ENXIO;
  }
  if (hole <= data) hole = -1;
  return true;
}

// Makes [from, to) of the destination read as zeros where old bytes lie
// under a hole of the source, keeping the copy sparse. `zeros` is a buffer
// this may fill with zeros. 0 or the errno. Cold, as it is rare (old bytes
// under a hole): the compiler then keeps it small.
[[gnu::cold]] int clear_old_bytes(Destination& out, off_t from, off_t to,
                                  std::span<std::byte> zeros) {
  if (from >= std::min(to, out.old_end)) return 0;
  // Past the old bytes, to the end of the block that holds the last one.
  const off_t punch_to = to >= out.old_end ? round_up(out.old_end, out.io_block) : to;
  out.cleared = true;
  if (punch(out.fd, from, punch_to - from) == 0) return 0;
  // The filesystem cannot punch (NTFS, an encrypted view): every byte from
  // here on is written again anyway, so the old ones go at once. Only
  // where even the cut is refused (or DST may be SRC) do zeros go over
  // the old bytes, and only over them (room made on the way gives them
  // up), and only over those DST holds as data: its holes read as zeros
  // already, and where DST is SRC they are the very holes SRC keeps.
  if (give_up_old_bytes(out, from) == 0) return 0;
  std::fill(zeros.begin(), zeros.end(), std::byte{0});
  for (off_t pos = from; pos < std::min(to, out.old_end);) {
    const off_t end = std::min(to, out.old_end);
    off_t data = ::lseek(out.fd, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) return 0;
    if (data < 0) data = pos;  // DST cannot say: all of it
    if (data >= end) return 0;
    off_t stop = ::lseek(out.fd, data, SEEK_HOLE);
    if (stop <= data || stop > end) stop = end;
    if (::lseek(out.fd, data, SEEK_SET) < 0) return errno;
    for (pos = data; pos < std::min(stop, out.old_end);) {
      const off_t size = std::min<off_t>(std::min(stop, out.old_end) - pos, std::ssize(zeros));
      if (const int err = write_all(out, zeros.first(static_cast<std::size_t>(size)))) return err;
      pos += size;
    }
    pos = stop;
  }
  return 0;
}

// Whether `size` bytes from `p` are all zeros: eight at a time, stopping
// at the first that are not. Out of line: inlined at both calls it would
// cost the program 124 bytes (amd64, g++ 12) for a call saved.
[[gnu::noinline]] bool all_zero(const std::byte* p, off_t size) {
  for (; size >= 8; size -= 8, p += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if (word != 0) return false;
  }
  for (; size > 0; --size, ++p) {
    if (*p != std::byte{0}) return false;
  }
  return true;
}

// The length of the run of blocks of one kind, zeros or data, that starts
// the `size` bytes at `run` (which lie at offset `at` in the file), and
// which kind it is.
off_t run_length(const std::byte* run, off_t size, off_t at, off_t block, bool& zeros) {
  off_t length = std::min(size, block - at % block);
  zeros = all_zero(run, length);
  while (length < size) {
    const off_t next = std::min(size - length, block);
    if (all_zero(run + length, next) != zeros) break;
    length += next;
  }
  return length;
}

// Reads from the source's position `at` up to `end` (every byte to its end
// when end is negative) and writes them at the same offsets, leaving each
// block of zeros (the destination's unit, aligned) as a hole: a data
// range may hold them (a filesystem that shows holes as data, FUSE or a
// compressed image; XFS's unwritten blocks once read).
CopyResult copy_seeing_zeros(int in, Destination& out, off_t at, off_t end,
                             std::span<std::byte> buffer) {
  const off_t block = std::min<off_t>(out.io_block, std::ssize(buffer));
  const off_t whole = std::ssize(buffer) / block * block;
  for (off_t pos = at; end < 0 || pos < end;) {
    // Reads end on block boundaries, so that each block is judged whole.
    off_t want = whole - pos % block;
    if (end >= 0) want = std::min(want, end - pos);
    const ssize_t n =
        again([&] { return ::read(in, buffer.data(), static_cast<std::size_t>(want)); });
    if (n < 0) return {.length = pos, .error = errno, .side = Side::source};
    if (n == 0) return {.length = pos};
    std::byte* run_data = buffer.data();
    for (off_t run_at = pos; run_at < pos + n;) {
      bool zeros = false;
      const off_t run_end = run_at + run_length(run_data, pos + n - run_at, run_at, block, zeros);
      const std::span<std::byte> run(run_data, static_cast<std::size_t>(run_end - run_at));
      int err = 0;
      if (zeros) {
        err = clear_old_bytes(out, run_at, run_end, run);
      } else if (::lseek(out.fd, run_at, SEEK_SET) < 0) {
        err = errno;
      } else {
        err = write_all(out, run);
      }
      if (err != 0) return {.length = pos, .error = err};
      run_data += run.size();
      run_at = run_end;
    }
    pos += n;
  }
  return {.length = end};
}

// Where the blocks the file holds from `from` on end, as its filesystem
// maps them, delayed allocations included: `from` when it holds none
// there, -1 when it cannot say (tmpfs, FUSE).
off_t mapped_end(int fd, off_t from) {
  constexpr std::uint32_t most = 8;
  alignas(fiemap) std::byte room[sizeof(fiemap) + most * sizeof(fiemap_extent)];
  off_t end = from;
  for (off_t at = from;;) {
    fiemap map = {};
    map.fm_start = static_cast<std::uint64_t>(at);
    map.fm_length = FIEMAP_MAX_OFFSET - map.fm_start;
    map.fm_extent_count = most;
    std::memcpy(room, &map, sizeof map);
    if (again([&] { return ::ioctl(fd, static_cast<int>(FS_IOC_FIEMAP), room); }) < 0) return -1;
    std::memcpy(&map, room, sizeof map);
    const off_t asked = at;
    for (std::uint32_t i = 0; i < std::min(map.fm_mapped_extents, most); ++i) {
      fiemap_extent extent = {};
      std::memcpy(&extent, room + sizeof map + i * sizeof extent, sizeof extent);
      at = static_cast<off_t>(extent.fe_logical + extent.fe_length);
      end = std::max(end, at);
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) return end;
    }
    if (map.fm_mapped_extents < most) return end;
    // A full answer that does not move on cannot be followed.
    if (at <= asked) return -1;
  }
}

// Gives back the blocks DST holds past `length`, its end, where its
// filesystem says they lie (the block count also counts blocks a
// filesystem holds for itself). A punch past the end frees them without
// writing into the last block, which a clone shares and which XFS writes
// back at close after a cut; where the punch does not (ext4 keeps blocks
// past the end from it) or the filesystem cannot say, a ftruncate to its
// own length does, which takes no byte: where DST may be SRC, to the
// length it shows now, past any cache, as a view may show an old one.
// Nothing here fails the copy. Cold, as rare.
[[gnu::cold]] void give_back(Destination& out, off_t length) {
  const off_t from = round_up(length, out.fs_block);
  const off_t end = mapped_end(out.fd, from);
  if (end == from) return;
  if (end > from && punch(out.fd, from, end - from) == 0 && mapped_end(out.fd, from) == from)
    return;
  if (out.view == View::maybe) {
    Seen now;
    if (!seen_now(out.fd, now)) return;
    length = now.size;
  }
  resize(out.fd, length);
}

// Gives the source's length to a destination shorter than it, before any
// byte: XFS reserves blocks ahead of writes past the end, which a later
// range would take into a hole. A help only.
void keep_source_length(Destination& out, off_t length) {
  out.kept_length = out.old_end;
  if (out.old_end < length && resize(out.fd, length) == 0) out.kept_length = length;
}

// Ends a sparse copy with no data left from `pos` on, where the source
// ends: at `end`, or where it says now when that is unknown. Bytes read
// stay, though the source may have shrunk below them since.
CopyResult end_in_a_hole(int in, Destination& out, off_t pos, off_t end,
                         std::span<std::byte> buffer) {
  if (end < 0 && (end = ::lseek(in, 0, SEEK_END)) < 0)
    return {.length = pos, .error = errno, .side = Side::source};
  const off_t length = std::max(pos, end);
  if (const int err = clear_old_bytes(out, pos, length, buffer))
    return {.length = pos, .error = err};
  return {.length = length};
}

// Copies a regular file that has holes, data range by data range, so that
// the holes stay holes, and clears the destination's old bytes under them.
// Each range is read, and the blocks of zeros it holds become holes too,
// as a range may be all zeros. The size claimed at the start plays no
// part: the copy follows the source's answers, as a stream follows its
// reads. Some files (under /proc, say) look sparse but cannot be asked
// where their data is: they are read from their start, which the first
// question may have moved; past the start, a question left unanswered
// fails the copy.
CopyResult copy_sparse(int in, Destination& out, const struct stat& src,
                       std::span<std::byte> buffer) {
  if (!kernel_filesystem(source_fs_of(out))) keep_source_length(out, src.st_size);
  off_t pos = 0;
  off_t end = -1;  // where the source ended when no data was left
  while (true) {
    off_t data = 0;
    off_t hole = 0;
    if (!find_data(in, pos, data, hole)) {
      if (pos == 0 && ::lseek(in, 0, SEEK_SET) == 0)
        return copy_seeing_zeros(in, out, 0, -1, buffer);
      return {.length = pos, .error = errno, .side = Side::source};
    }
    if (data < 0) {
      // No data from here on, when asked. A source that ends past here
      // ends in a hole, unless data came after the question: the end is
      // asked first, then the question once more.
      if (end >= 0 || (end = ::lseek(in, 0, SEEK_END)) <= pos) break;
      continue;
    }
    end = -1;
    // Bytes are read from the start of their block, which the hole before
    // may hold: a block of zeros there then becomes a hole whole, not two
    // pieces of one.
    const off_t from = std::max(pos, data - data % out.io_block);
    if (const int err = clear_old_bytes(out, pos, from, buffer))
      return {.length = pos, .error = err};
    if (::lseek(in, from, SEEK_SET) < 0)
      return {.length = from, .error = errno, .side = Side::source};
    const CopyResult part = copy_seeing_zeros(in, out, from, hole, buffer);
    if (part.error != 0) return part;
    if (part.length == hole) {
      pos = hole;
      continue;
    }
    // The source ended in this range: where its bytes did, if any came.
    if (part.length > from) return part;
    break;
  }
  return end_in_a_hole(in, out, pos, end, buffer);
}

// Whether the source may have holes. Fewer allocated blocks than its size
// say so (or compression): only then is it worth asking where its data
// lies. More than its size needs say nothing: blocks held past its end
// (reserved by another tool, or XFS's own preallocation) may hide holes
// from the count, and its first hole is asked for, the position put back
// for a stream.
bool may_have_holes(int in, const struct stat& src) {
  const off_t held = off_t{src.st_blocks} * 512;
  if (held < src.st_size) return true;
  if (held <= round_up(src.st_size, io_block_of(src))) return false;
  const off_t hole = ::lseek(in, 0, SEEK_HOLE);
  return (hole >= 0 && hole < src.st_size) || ::lseek(in, 0, SEEK_SET) != 0;
}

// Sets an old destination up for the copy. The new bytes go over the old
// ones, in place (docs/design.md says why). What lies past the source's
// end is cut first, so that those blocks are free before the copy needs
// room, down to a whole block: a cut inside a block zeroes the rest of it,
// which XFS writes back at once, and a clone of an unaligned source may
// still end past the end. Otherwise the blocks it holds past its end
// (another tool's reservation, XFS's preallocation) are given back before
// any byte could go into them: Btrfs frees an extent only once no part of
// it is used. A source on a kernel filesystem claims a size that means
// nothing: it is measured by what it gives. 0 or the errno of the cut.
int prepare(Destination& out, const struct stat& old, const struct stat& src,
            std::span<std::byte> buffer) {
  settle_view(out, old, src, buffer);
  out.io_block = io_block_of(old);
  out.old_end = old.st_size;
  const off_t whole = src.st_size / out.fs_block * out.fs_block;
  const int err =
      S_ISREG(src.st_mode) && out.old_end > src.st_size && !kernel_filesystem(source_fs_of(out))
          ? shrink(out, whole)
          : -1;
  if (err > 0) return err;
  if (err < 0 && !out.created) give_back(out, out.old_end);
  out.old_size = out.old_end;
  return 0;
}

// The modification and change times of a file, for telling whether it
// changed.
bool same_times(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A clone shares SRC as it stands when it is made, and says nothing of
// its length. A SRC whose length or times changed since the copy began
// may have been cloned part old, part new, or shorter: it is copied again
// as a stream from its start (a clone moves neither file's position).
// The times tell a rewrite to the same length, which the length alone
// misses: every write and cut sets them, finely enough once they have
// been asked (Linux 6.13 and later).
CopyResult copy_cloned(int in, const struct stat& src, Destination& out,
                       std::span<std::byte> buffer) {
  struct stat now = {};
  if (::fstat(in, &now) < 0) return {.error = errno, .side = Side::source};
  if (now.st_size == src.st_size && same_times(now, src)) return {.length = src.st_size};
  return stream(in, out, buffer);
}

// The one end of every copy into a file of ours. A complete one ends where
// the source's bytes did, checked: FAT through FUSE puts back an old
// length on a write after a cut, and a length still wrong once set again
// is an input/output error. A failed one ends no further than the longer
// of its old length and the bytes copied, so that it never grows past
// what it held or was given. A DST that may be SRC is not cut: it holds
// SRC's bytes. Then no block stays past the end, whatever happened: those
// an old DST held went before the copy (prepare()); a cut down frees what
// came since; a copy that wrote past an old DST's old bytes on XFS (which
// keeps its preallocation past the end of a file it has trimmed at an
// earlier close, done or failed) or on a filesystem it could not ask has
// them looked for. Nowhere else does a copy leave any. 0 or the errno;
// after a failure, that failure is the one told.
int finish(Destination& out, const CopyResult& copy) {
  struct stat st = {};
  if (::fstat(out.fd, &st) < 0) return errno;
  const off_t length =
      copy.error == 0 ? copy.length : std::min(st.st_size, std::max(out.old_size, copy.length));
  int err = 0;
  bool cut = false;
  if (length < st.st_size) {
    const int refused = shrink(out, length);  // -1: DST may be SRC, and keeps its length
    cut = refused == 0;
    err = std::max(refused, 0);
  } else if (length > st.st_size) {
    err = resize(out.fd, length);
  }
  if (err == 0 && (cut || length > st.st_size)) {
    if (::fstat(out.fd, &st) < 0) return errno;
    if (st.st_size != length) err = EIO;
  }
  constexpr unsigned long xfs = 0x58465342;
  const bool maybe_xfs = out.fs.f_type == xfs || out.fs.f_type == 0;
  if (!cut && !out.created && maybe_xfs && st.st_size > out.old_end) give_back(out, st.st_size);
  return err;
}

// Copies the source into the destination from its first byte, over its
// old bytes, then ends it. Devices and FIFOs as destination get every
// byte, zeros included, and nothing else.
CopyResult copy_file(int in, const struct stat& src, Destination& out, const struct stat& old,
                     std::span<std::byte> buffer) {
  if (!out.resizable) return stream(in, out, buffer);
  if (const int err = prepare(out, old, src, buffer)) return {.error = err};
  // The way, chosen once: a clone where a copy-on-write filesystem shares
  // the whole source in one call (a failure only means no sharing here);
  // the data ranges of a file that may have holes; else a stream. FICLONE
  // is past INT_MAX on powerpc, where musl's request is an int: the kernel
  // reads its low 32 bits, as for FIEMAP.
  const bool from_file = S_ISREG(src.st_mode);
  CopyResult copy;
  if (from_file && ::ioctl(out.fd, static_cast<int>(FICLONE), in) == 0) {
    copy = copy_cloned(in, src, out, buffer);
  } else if (from_file && may_have_holes(in, src)) {
    copy = copy_sparse(in, out, src, buffer);
  } else {
    copy = stream(in, out, buffer);
  }
  const int err = finish(out, copy);
  if (copy.error == 0) copy.error = err;
  // Btrfs (6.1 to 7.3) leaves a file whose old extents were punched, then
  // written, to its next commit, which then writes more of its trees than
  // where the data went out first: 96 KiB more for 1 MiB on compress=zstd.
  // cp's O_TRUNC has Btrfs start the write-back as the file closes; so
  // does this, for a sparse copy that cleared old bytes.
  constexpr unsigned long btrfs = 0x9123683e;
  if (out.cleared && out.fs.f_type == btrfs) ::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return copy;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Standard output may be the destination's own file (`dravel s
// /dev/stdout > f`, `dravel s f >> f`): "done." written there would land
// among the copied bytes.
bool output_is(const struct stat& file) {
  struct stat out = {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && same_file(out, file);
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

  // main owns both descriptors as plain numbers: every way out is fail(),
  // whose _exit closes them, or the end below, which closes each once and
  // never again (after a failed close the number may be another file's).
  // No object with a destructor lives across the calls: glibc declares
  // open, read, write and close able to throw (for thread cancellation),
  // and a destructor here would wrap each call in unwinding tables that
  // pull the C++ runtime into a one-line build that needs none of it.
  const int src = ::open(src_path, O_RDONLY | O_NOCTTY);
  if (src < 0) fail("open", src_path, errno);

  bool created = false;
  const int dst = open_destination(dst_path, created);
  if (dst < 0) fail("open", dst_path, errno);

  struct stat src_st = {};
  struct stat dst_st = {};
  if (::fstat(src, &src_st) < 0) fail("read", src_path, errno);
  if (::fstat(dst, &dst_st) < 0) fail("write", dst_path, errno);
  // A directory opens for reading but gives no bytes: say so before the
  // destination is touched.
  if (S_ISDIR(src_st.st_mode)) fail("read", src_path, EISDIR);
  // An existing file may be a kernel setting that only looks like a file;
  // one this run created is its own, whatever it is.
  struct statfs dst_fs = {};
  const bool plain_file = S_ISREG(dst_st.st_mode) &&
                          (created || ::fstatfs(dst, &dst_fs) < 0 || !kernel_filesystem(dst_fs));

  // The same file under another name (a link, the same path): its bytes are
  // already there, and copying them onto themselves only risks them.
  if (!same_file(src_st, dst_st)) {
    // An old file may hold blocks past its end; a new one holds none.
    const auto fs_block = static_cast<off_t>(dst_fs.f_bsize);
    Destination out = {
        .fd = dst,
        .source = src,
        .resizable = plain_file,
        .created = created,
        .fs_block = fs_block > 0 ? std::min(fs_block, io_block_of(dst_st)) : io_block_of(dst_st),
        .fs = dst_fs};
    // Page-aligned, as the kernel copies whole pages into it and out of
    // it fastest: 3 to 6 % off a 256 MiB copy across filesystems.
    alignas(4096) static std::byte buffer[buffer_size];
    const CopyResult copy = copy_file(src, src_st, out, dst_st, buffer);
    if (copy.error != 0) {
      if (copy.side == Side::source) fail("read", src_path, copy.error);
      fail("write", dst_path, copy.error);
    }
  }

  // The mode goes on the open handle, not the path: the path may by now
  // name another file. Devices, FIFOs and kernel settings keep theirs:
  // making /dev/null 0755 would change it for the whole system.
  if (plain_file && (dst_st.st_mode & 07777) != 0755) ::fchmod(dst, 0755);

  // "done." promises the bytes are in DST, so an error that the filesystem
  // only reports on close must come first.
  if (::close(dst) < 0) fail("write", dst_path, errno);
  if (!plain_file || !output_is(dst_st)) emit(STDOUT_FILENO, "done.\n");
  ::close(src);
  return 0;
}

namespace {

// The GNU C library's description of each error it names, whichever C
// library the program is built with, so that every build gives the same
// words. Each is keyed by the error's name, not by a number: the target's
// own <errno.h> gives the numbers, so a target that numbers its errors
// otherwise (powerpc's EDEADLOCK is 58, an alias of EDEADLK elsewhere)
// still gets the words glibc gives there, and a name it lacks is left out.
// tests/errno_table_check.cpp compares this list with the glibc it is
// built with.
struct Description {
  int number;             // the target's
  std::string_view text;  // glibc's, from strerrordesc_np(3)
};

constexpr Description descriptions[] = {
#ifdef EPERM
    {EPERM, "Operation not permitted"},
#endif
#ifdef ENOENT
    {ENOENT, "No such file or directory"},
#endif
#ifdef ESRCH
    {ESRCH, "No such process"},
#endif
#ifdef EINTR
    {EINTR, "Interrupted system call"},
#endif
#ifdef EIO
    {EIO, "Input/output error"},
#endif
#ifdef ENXIO
    {ENXIO, "No such device or address"},
#endif
#ifdef E2BIG
    {E2BIG, "Argument list too long"},
#endif
#ifdef ENOEXEC
    {ENOEXEC, "Exec format error"},
#endif
#ifdef EBADF
    {EBADF, "Bad file descriptor"},
#endif
#ifdef ECHILD
    {ECHILD, "No child processes"},
#endif
#ifdef EAGAIN
    {EAGAIN, "Resource temporarily unavailable"},
#endif
#ifdef ENOMEM
    {ENOMEM, "Cannot allocate memory"},
#endif
#ifdef EACCES
    {EACCES, "Permission denied"},
#endif
#ifdef EFAULT
    {EFAULT, "Bad address"},
#endif
#ifdef ENOTBLK
    {ENOTBLK, "Block device required"},
#endif
#ifdef EBUSY
    {EBUSY, "Device or resource busy"},
#endif
#ifdef EEXIST
    {EEXIST, "File exists"},
#endif
#ifdef EXDEV
    {EXDEV, "Invalid cross-device link"},
#endif
#ifdef ENODEV
    {ENODEV, "No such device"},
#endif
#ifdef ENOTDIR
    {ENOTDIR, "Not a directory"},
#endif
#ifdef EISDIR
    {EISDIR, "Is a directory"},
#endif
#ifdef EINVAL
    {EINVAL, "Invalid argument"},
#endif
#ifdef ENFILE
    {ENFILE, "Too many open files in system"},
#endif
#ifdef EMFILE
    {EMFILE, "Too many open files"},
#endif
#ifdef ENOTTY
    {ENOTTY, "Inappropriate ioctl for device"},
#endif
#ifdef ETXTBSY
    {ETXTBSY, "Text file busy"},
#endif
#ifdef EFBIG
    {EFBIG, "File too large"},
#endif
#ifdef ENOSPC
    {ENOSPC, "No space left on device"},
#endif
#ifdef ESPIPE
    {ESPIPE, "Illegal seek"},
#endif
#ifdef EROFS
    {EROFS, "Read-only file system"},
#endif
#ifdef EMLINK
    {EMLINK, "Too many links"},
#endif
#ifdef EPIPE
    {EPIPE, "Broken pipe"},
#endif
#ifdef EDOM
    {EDOM, "Numerical argument out of domain"},
#endif
#ifdef ERANGE
    {ERANGE, "Numerical result out of range"},
#endif
#ifdef EDEADLK
    {EDEADLK, "Resource deadlock avoided"},
#endif
#ifdef ENAMETOOLONG
    {ENAMETOOLONG, "File name too long"},
#endif
#ifdef ENOLCK
    {ENOLCK, "No locks available"},
#endif
#ifdef ENOSYS
    {ENOSYS, "Function not implemented"},
#endif
#ifdef ENOTEMPTY
    {ENOTEMPTY, "Directory not empty"},
#endif
#ifdef ELOOP
    {ELOOP, "Too many levels of symbolic links"},
#endif
#ifdef ENOMSG
    {ENOMSG, "No message of desired type"},
#endif
#ifdef EIDRM
    {EIDRM, "Identifier removed"},
#endif
#ifdef ECHRNG
    {ECHRNG, "Channel number out of range"},
#endif
#ifdef EL2NSYNC
    {EL2NSYNC, "Level 2 not synchronized"},
#endif
#ifdef EL3HLT
    {EL3HLT, "Level 3 halted"},
#endif
#ifdef EL3RST
    {EL3RST, "Level 3 reset"},
#endif
#ifdef ELNRNG
    {ELNRNG, "Link number out of range"},
#endif
#ifdef EUNATCH
    {EUNATCH, "Protocol driver not attached"},
#endif
#ifdef ENOCSI
    {ENOCSI, "No CSI structure available"},
#endif
#ifdef EL2HLT
    {EL2HLT, "Level 2 halted"},
#endif
#ifdef EBADE
    {EBADE, "Invalid exchange"},
#endif
#ifdef EBADR
    {EBADR, "Invalid request descriptor"},
#endif
#ifdef EXFULL
    {EXFULL, "Exchange full"},
#endif
#ifdef ENOANO
    {ENOANO, "No anode"},
#endif
#ifdef EBADRQC
    {EBADRQC, "Invalid request code"},
#endif
#ifdef EBADSLT
    {EBADSLT, "Invalid slot"},
#endif
#ifdef EBFONT
    {EBFONT, "Bad font file format"},
#endif
#ifdef ENOSTR
    {ENOSTR, "Device not a stream"},
#endif
#ifdef ENODATA
    {ENODATA, "No data available"},
#endif
#ifdef ETIME
    {ETIME, "Timer expired"},
#endif
#ifdef ENOSR
    {ENOSR, "Out of streams resources"},
#endif
#ifdef ENONET
    {ENONET, "Machine is not on the network"},
#endif
#ifdef ENOPKG
    {ENOPKG, "Package not installed"},
#endif
#ifdef EREMOTE
    {EREMOTE, "Object is remote"},
#endif
#ifdef ENOLINK
    {ENOLINK, "Link has been severed"},
#endif
#ifdef EADV
    {EADV, "Advertise error"},
#endif
#ifdef ESRMNT
    {ESRMNT, "Srmount error"},
#endif
#ifdef ECOMM
    {ECOMM, "Communication error on send"},
#endif
#ifdef EPROTO
    {EPROTO, "Protocol error"},
#endif
#ifdef EMULTIHOP
    {EMULTIHOP, "Multihop attempted"},
#endif
#ifdef EDOTDOT
    {EDOTDOT, "RFS specific error"},
#endif
#ifdef EBADMSG
    {EBADMSG, "Bad message"},
#endif
#ifdef EOVERFLOW
    {EOVERFLOW, "Value too large for defined data type"},
#endif
#ifdef ENOTUNIQ
    {ENOTUNIQ, "Name not unique on network"},
#endif
#ifdef EBADFD
    {EBADFD, "File descriptor in bad state"},
#endif
#ifdef EREMCHG
    {EREMCHG, "Remote address changed"},
#endif
#ifdef ELIBACC
    {ELIBACC, "Can not access a needed shared library"},
#endif
#ifdef ELIBBAD
    {ELIBBAD, "Accessing a corrupted shared library"},
#endif
#ifdef ELIBSCN
    {ELIBSCN, ".lib section in a.out corrupted"},
#endif
#ifdef ELIBMAX
    {ELIBMAX, "Attempting to link in too many shared libraries"},
#endif
#ifdef ELIBEXEC
    {ELIBEXEC, "Cannot exec a shared library directly"},
#endif
#ifdef EILSEQ
    {EILSEQ, "Invalid or incomplete multibyte or wide character"},
#endif
#ifdef ERESTART
    {ERESTART, "Interrupted system call should be restarted"},
#endif
#ifdef ESTRPIPE
    {ESTRPIPE, "Streams pipe error"},
#endif
#ifdef EUSERS
    {EUSERS, "Too many users"},
#endif
#ifdef ENOTSOCK
    {ENOTSOCK, "Socket operation on non-socket"},
#endif
#ifdef EDESTADDRREQ
    {EDESTADDRREQ, "Destination address required"},
#endif
#ifdef EMSGSIZE
    {EMSGSIZE, "Message too long"},
#endif
#ifdef EPROTOTYPE
    {EPROTOTYPE, "Protocol wrong type for socket"},
#endif
#ifdef ENOPROTOOPT
    {ENOPROTOOPT, "Protocol not available"},
#endif
#ifdef EPROTONOSUPPORT
    {EPROTONOSUPPORT, "Protocol not supported"},
#endif
#ifdef ESOCKTNOSUPPORT
    {ESOCKTNOSUPPORT, "Socket type not supported"},
#endif
#ifdef EOPNOTSUPP
    {EOPNOTSUPP, "Operation not supported"},
#endif
#ifdef EPFNOSUPPORT
    {EPFNOSUPPORT, "Protocol family not supported"},
#endif
#ifdef EAFNOSUPPORT
    {EAFNOSUPPORT, "Address family not supported by protocol"},
#endif
#ifdef EADDRINUSE
    {EADDRINUSE, "Address already in use"},
#endif
#ifdef EADDRNOTAVAIL
    {EADDRNOTAVAIL, "Cannot assign requested address"},
#endif
#ifdef ENETDOWN
    {ENETDOWN, "Network is down"},
#endif
#ifdef ENETUNREACH
    {ENETUNREACH, "Network is unreachable"},
#endif
#ifdef ENETRESET
    {ENETRESET, "Network dropped connection on reset"},
#endif
#ifdef ECONNABORTED
    {ECONNABORTED, "Software caused connection abort"},
#endif
#ifdef ECONNRESET
    {ECONNRESET, "Connection reset by peer"},
#endif
#ifdef ENOBUFS
    {ENOBUFS, "No buffer space available"},
#endif
#ifdef EISCONN
    {EISCONN, "Transport endpoint is already connected"},
#endif
#ifdef ENOTCONN
    {ENOTCONN, "Transport endpoint is not connected"},
#endif
#ifdef ESHUTDOWN
    {ESHUTDOWN, "Cannot send after transport endpoint shutdown"},
#endif
#ifdef ETOOMANYREFS
    {ETOOMANYREFS, "Too many references: cannot splice"},
#endif
#ifdef ETIMEDOUT
    {ETIMEDOUT, "Connection timed out"},
#endif
#ifdef ECONNREFUSED
    {ECONNREFUSED, "Connection refused"},
#endif
#ifdef EHOSTDOWN
    {EHOSTDOWN, "Host is down"},
#endif
#ifdef EHOSTUNREACH
    {EHOSTUNREACH, "No route to host"},
#endif
#ifdef EALREADY
    {EALREADY, "Operation already in progress"},
#endif
#ifdef EINPROGRESS
    {EINPROGRESS, "Operation now in progress"},
#endif
#ifdef ESTALE
    {ESTALE, "Stale file handle"},
#endif
#ifdef EUCLEAN
    {EUCLEAN, "Structure needs cleaning"},
#endif
#ifdef ENOTNAM
    {ENOTNAM, "Not a XENIX named type file"},
#endif
#ifdef ENAVAIL
    {ENAVAIL, "No XENIX semaphores available"},
#endif
#ifdef EISNAM
    {EISNAM, "Is a named type file"},
#endif
#ifdef EREMOTEIO
    {EREMOTEIO, "Remote I/O error"},
#endif
#ifdef EDQUOT
    {EDQUOT, "Disk quota exceeded"},
#endif
#ifdef ENOMEDIUM
    {ENOMEDIUM, "No medium found"},
#endif
#ifdef EMEDIUMTYPE
    {EMEDIUMTYPE, "Wrong medium type"},
#endif
#ifdef ECANCELED
    {ECANCELED, "Operation canceled"},
#endif
#ifdef ENOKEY
    {ENOKEY, "Required key not available"},
#endif
#ifdef EKEYEXPIRED
    {EKEYEXPIRED, "Key has expired"},
#endif
#ifdef EKEYREVOKED
    {EKEYREVOKED, "Key has been revoked"},
#endif
#ifdef EKEYREJECTED
    {EKEYREJECTED, "Key was rejected by service"},
#endif
#ifdef EOWNERDEAD
    {EOWNERDEAD, "Owner died"},
#endif
#ifdef ENOTRECOVERABLE
    {ENOTRECOVERABLE, "State not recoverable"},
#endif
#ifdef ERFKILL
    {ERFKILL, "Operation not possible due to RF-kill"},
#endif
#ifdef EHWPOISON
    {EHWPOISON, "Memory page has hardware error"},
#endif
};

// Numbers below this are looked up in a table of offsets; the few above it
// (MIPS numbers EDQUOT 1133) in a list, so that one far number does not
// cost a table a thousand entries long.
constexpr int dense_limit = 256;

constexpr std::size_t texts_size() {
  std::size_t size = 1;  // offset 0 is the empty string: no description
  for (const Description& d : descriptions) size += d.text.size() + 1;
  return size;
}

constexpr int end_of_dense() {
  int last = 0;
  for (const Description& d : descriptions)
    if (d.number < dense_limit) last = std::max(last, d.number);
  return last + 1;
}

constexpr int far_count() {
  int count = 0;
  for (const Description& d : descriptions) count += d.number >= dense_limit ? 1 : 0;
  return count;
}

// Two described names that are one number on the target would give that
// number two texts: such a target fails here.
constexpr bool numbers_distinct() {
  for (const Description& a : descriptions)
    for (const Description& b : descriptions)
      if (&a != &b && a.number == b.number) return false;
  return true;
}
static_assert(numbers_distinct(), "two described errors share a number here");
static_assert(texts_size() <= 0xffff, "the texts outgrow 16-bit offsets");

struct FarText {
  int number;
  unsigned short text;  // offset into texts
};

// What the program holds: the texts in one string with NULs between them,
// and offsets into it by number. No pointers, so nothing to relocate at
// start-up; the compiler builds it, so nothing runs before main either.
struct ErrorTexts {
  char texts[texts_size()];
  unsigned short at[end_of_dense()];  // 0 for a number without a text
  FarText far[far_count() + 1];       // ends with {0, 0}
};

constexpr ErrorTexts error_texts = [] {
  ErrorTexts table{};
  std::size_t size = 1;
  int far = 0;
  for (const Description& d : descriptions) {
    std::copy(d.text.begin(), d.text.end(), table.texts + size);
    const auto offset = static_cast<unsigned short>(size);
    if (d.number < dense_limit) {
      table.at[d.number] = offset;
    } else {
      table.far[far++] = {d.number, offset};
    }
    size += d.text.size() + 1;
  }
  return table;
}();

// glibc's description of err, or nullptr for a number it does not
// describe.
//
// g++ 12 for mips64el warns that strlen, where fail() measures the text,
// may find no NUL: it drops the zeros that end a constant's initializer
// and so no longer sees the one that ends the last text. That NUL is
// there (the table is zero-filled, and each text is followed by one), and
// a bounded measure would pull strnlen and memchr into the program.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
const char* errno_description(int err) {
  if (err <= 0) return nullptr;
  unsigned short at = 0;
  if (const std::span dense(error_texts.at); err < std::ssize(dense)) {
    at = dense[static_cast<std::size_t>(err)];
  } else {
    for (const FarText* f = error_texts.far; f->number != 0; ++f)
      if (f->number == err) at = f->text;
  }
  return at == 0 ? nullptr : error_texts.texts + at;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// What a failed bounds check of the C++ library does. Built with
// _GLIBCXX_ASSERTIONS (as CMake builds it, and as hardened build flags
// often do), std::span and friends check their indices, and a failed check
// calls std::__glibcxx_assert_fail, which the compiled C++ library would
// define: linking it for that alone would make every build, static or
// not, need the C++ runtime. Here it is one line on standard error, then
// abort(): nothing is allocated or buffered, so it works whatever state
// the program is in, and nothing of the C++ library is called, so it
// cannot fail a check itself. The line goes out by syscall(), which glibc
// declares unable to throw, as it does not writev(): this function must
// not throw, and a call the compiler thinks may would bring the runtime
// back to end the program.
#if defined(__GLIBCXX__) && defined(_GLIBCXX_ASSERTIONS) && _GLIBCXX_RELEASE >= 12
// Declared, noreturn, by the library's configuration header; defining it is
// what the library leaves to a program that does not link it.
namespace std {  // NOLINT(cert-dcl58-cpp)

void __glibcxx_assert_fail(const char* file, int line, const char* function,
                           const char* condition) noexcept {
  // Only calls that cannot throw, for the reason above: not piece().
  const auto text = [](const char* s) noexcept {
    return iovec{const_cast<char*>(s), std::strlen(s)};  // NOLINT(*-const-cast)
  };
  char number[16];
  char* start = number + sizeof number;
  unsigned n = line < 0 ? 0U : static_cast<unsigned>(line);
  do {
    *--start = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  iovec parts[] = {text("dravel: "),
                   text(file),
                   text(":"),
                   {start, static_cast<std::size_t>(number + sizeof number - start)},
                   text(": "),
                   text(function != nullptr ? function : "?"),
                   text(": assertion '"),
                   text(condition),
                   text("' failed\n")};
  // The line is a courtesy: whether or not it is written, the program stops.
  ::syscall(SYS_writev, STDERR_FILENO, parts, sizeof parts / sizeof parts[0]);
  std::abort();
}

}  // namespace std
#endif
