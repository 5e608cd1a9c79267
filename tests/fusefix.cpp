// A FUSE filesystem for the tests: the files of a backing directory, passed
// through, with the misbehaviours of real drivers switched on one by one.
// Each is deterministic, so a test shows its fault on every run, and none
// needs a driver of its own in the suite.
//
//   fusefix [SWITCH...] BACKING MOUNTPOINT
//
// Switches:
//   --put-back-length       after a cut through a handle that shortens the
//                           file, the next write through that handle puts
//                           the old length back (a FAT driver does so); no
//                           call fails
//   --keep-length           a cut through a handle that would shorten the
//                           file succeeds and changes nothing, however
//                           often it is made
//   --refuse-same-length-cut  a cut to the length the file already has
//                           fails EPERM
//   --refuse-shrink         a cut that would shorten the file fails EPERM;
//                           one that lengthens it passes
//   --refuse-grow           a cut that would lengthen the file fails EPERM;
//                           one that shortens it passes
//   --cluster-blocks        each regular file shows whole 32 KiB clusters,
//                           at least one, an empty file too (as FAT does),
//                           whatever its backing file holds
//   --refuse-seek-data      lseek SEEK_DATA and SEEK_HOLE fail EINVAL
//   --hide-holes            lseek SEEK_DATA answers the offset asked and
//                           SEEK_HOLE the end of the file, while the blocks
//                           shown are the backing file's own
//   --hole-at-data          lseek SEEK_HOLE answers the offset asked, so a
//                           hole is reported where data was just shown
//   --data-from-start       lseek SEEK_DATA answers 0 for any offset before
//                           the end of the file: data reported before the
//                           offset asked, again and again
//   --data-early=N          lseek SEEK_DATA answers N bytes before the data
//                           the backing file has (not before the offset
//                           asked): a few bytes of a hole shown as data,
//                           from an offset inside a block
//   --refuse-punch          fallocate PUNCH_HOLE fails EOPNOTSUPP; other
//                           modes pass through
//   --resize-at-seek=N:LENGTH, --resize-at-read=N:LENGTH
//                           before the Nth SEEK_DATA or SEEK_HOLE (or the
//                           Nth read) it answers, counted over the whole
//                           mount, the file asked about is cut to LENGTH
//                           bytes, or, where it is shorter, filled up to
//                           LENGTH with 'z': a source that changes while
//                           it is copied
//
// It runs in the foreground, single-threaded, and caches no attributes or
// names, so every fstat reaches it and shows what it says. It ends when the
// mount goes.

#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Switches {
  bool put_back_length = false;
  bool keep_length = false;
  bool refuse_same_length_cut = false;
  bool refuse_shrink = false;
  bool refuse_grow = false;
  bool cluster_blocks = false;
  bool refuse_seek_data = false;
  bool hide_holes = false;
  bool hole_at_data = false;
  bool data_from_start = false;
  bool refuse_punch = false;
};

Switches on;
int backing = -1;  // the backing directory, which every path is relative to
// The length each handle's file had before a cut that shortened it, to be
// put back by the next write through that handle.
std::map<uint64_t, off_t> put_back;

constexpr blkcnt_t cluster_blocks = 64;  // 32 KiB in blocks of 512 bytes

// "/" is the backing directory itself; "/a" is "a" in it.
const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

// A change of a file's length at the Nth request of a kind; 0: never.
struct Resize {
  long at = 0;
  off_t length = 0;
  long seen = 0;
};

Resize resize_at_seek;
Resize resize_at_read;
off_t data_early = 0;  // --data-early=N; 0: off

// Counts one request of the kind and, at the Nth, gives the file at `path`
// its new length: cut there, or grown with bytes that are not zeros. The
// file is opened anew, since the request's own handle may be read-only.
void count_request(Resize& r, const char* path) {
  if (r.at == 0 || ++r.seen != r.at) return;
  const int fd = ::openat(backing, relative(path), O_WRONLY | O_CLOEXEC);
  struct stat st = {};
  if (fd < 0 || ::fstat(fd, &st) < 0) {
    std::fprintf(stderr, "fusefix: cannot resize %s: %s\n", path, std::strerror(errno));
  } else if (r.length <= st.st_size) {
    (void)::ftruncate(fd, r.length);
  } else {
    const std::string fill(static_cast<std::size_t>(r.length - st.st_size), 'z');
    (void)::pwrite(fd, fill.data(), fill.size(), st.st_size);
  }
  if (fd >= 0) ::close(fd);
}

int fd_of(const fuse_file_info* fi) { return static_cast<int>(fi->fh); }

int stat_of(const char* path, fuse_file_info* fi, struct stat* st) {
  const int r = fi != nullptr ? ::fstat(fd_of(fi), st)
                              : ::fstatat(backing, relative(path), st, AT_SYMLINK_NOFOLLOW);
  return r < 0 ? -errno : 0;
}

int fx_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (const int err = stat_of(path, fi, st)) return err;
  if (on.cluster_blocks && S_ISREG(st->st_mode)) {
    const off_t cluster = cluster_blocks * 512;
    const off_t clusters = st->st_size == 0 ? 1 : (st->st_size + cluster - 1) / cluster;
    st->st_blocks = clusters * cluster_blocks;
  }
  return 0;
}

int fx_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  const int fd = ::openat(backing, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return -ENOMEM;
  }
  while (const dirent* e = ::readdir(dir)) fill(buf, e->d_name, nullptr, 0, FUSE_FILL_DIR_PLUS);
  ::closedir(dir);
  return 0;
}

int fx_open(const char* path, fuse_file_info* fi) {
  const int fd = ::openat(backing, relative(path), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fx_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::openat(backing, relative(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fx_release(const char*, fuse_file_info* fi) {
  put_back.erase(fi->fh);
  ::close(fd_of(fi));
  return 0;
}

int fx_read(const char* path, char* buf, size_t size, off_t at, fuse_file_info* fi) {
  count_request(resize_at_read, path);
  const ssize_t n = ::pread(fd_of(fi), buf, size, at);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fx_write(const char*, const char* buf, size_t size, off_t at, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(fd_of(fi), buf, size, at);
  if (n < 0) return -errno;
  if (const auto old = put_back.find(fi->fh); old != put_back.end()) {
    struct stat st = {};
    if (::fstat(fd_of(fi), &st) == 0 && st.st_size < old->second)
      (void)::ftruncate(fd_of(fi), old->second);
    put_back.erase(old);
  }
  return static_cast<int>(n);
}

int fx_truncate(const char* path, off_t length, fuse_file_info* fi) {
  struct stat st = {};
  if (const int err = stat_of(path, fi, &st)) return err;
  if (on.refuse_same_length_cut && length == st.st_size) return -EPERM;
  if (on.refuse_shrink && length < st.st_size) return -EPERM;
  if (on.refuse_grow && length > st.st_size) return -EPERM;
  const bool shortens = fi != nullptr && length < st.st_size;
  if (on.keep_length && shortens) return 0;
  int r = 0;
  if (fi != nullptr) {
    r = ::ftruncate(fd_of(fi), length);
  } else {
    const int fd = ::openat(backing, relative(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    r = ::ftruncate(fd, length);
    ::close(fd);
  }
  if (r < 0) return -errno;
  if (on.put_back_length && shortens) put_back[fi->fh] = st.st_size;
  return 0;
}

int fx_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  const int r =
      fi != nullptr ? ::fchmod(fd_of(fi), mode) : ::fchmodat(backing, relative(path), mode, 0);
  return r < 0 ? -errno : 0;
}

int fx_unlink(const char* path) { return ::unlinkat(backing, relative(path), 0) < 0 ? -errno : 0; }

int fx_fsync(const char*, int, fuse_file_info* fi) { return ::fsync(fd_of(fi)) < 0 ? -errno : 0; }

int fx_statfs(const char*, struct statvfs* st) { return ::fstatvfs(backing, st) < 0 ? -errno : 0; }

int fx_fallocate(const char*, int mode, off_t at, off_t length, fuse_file_info* fi) {
  if (on.refuse_punch && (mode & FALLOC_FL_PUNCH_HOLE) != 0) return -EOPNOTSUPP;
  return ::fallocate(fd_of(fi), mode, at, length) < 0 ? -errno : 0;
}

off_t fx_lseek(const char* path, off_t at, int whence, fuse_file_info* fi) {
  if (on.refuse_seek_data) return -EINVAL;
  count_request(resize_at_seek, path);
  if (on.hide_holes) {
    struct stat st = {};
    if (::fstat(fd_of(fi), &st) < 0) return -errno;
    if (at >= st.st_size) return -ENXIO;
    return whence == SEEK_DATA ? at : st.st_size;
  }
  if (on.hole_at_data && whence == SEEK_HOLE) return at;
  if (on.data_from_start && whence == SEEK_DATA) {
    struct stat st = {};
    if (::fstat(fd_of(fi), &st) < 0) return -errno;
    return at < st.st_size ? 0 : -ENXIO;
  }
  const off_t r = ::lseek(fd_of(fi), at, whence);
  if (r < 0) return -errno;
  if (whence == SEEK_DATA && data_early > 0) return std::max(at, r - data_early);
  return r;
}

void* fx_init(fuse_conn_info* conn, fuse_config* cfg) {
  // Every write reaches the handle it was made through at once, in order
  // with the cuts, as without a cache of the kernel's.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->use_ino = 1;
  return nullptr;
}

struct Flag {
  std::string_view name;
  bool Switches::*member;
};

constexpr Flag flags[] = {
    {"--put-back-length", &Switches::put_back_length},
    {"--keep-length", &Switches::keep_length},
    {"--refuse-same-length-cut", &Switches::refuse_same_length_cut},
    {"--refuse-shrink", &Switches::refuse_shrink},
    {"--refuse-grow", &Switches::refuse_grow},
    {"--cluster-blocks", &Switches::cluster_blocks},
    {"--refuse-seek-data", &Switches::refuse_seek_data},
    {"--hide-holes", &Switches::hide_holes},
    {"--hole-at-data", &Switches::hole_at_data},
    {"--data-from-start", &Switches::data_from_start},
    {"--refuse-punch", &Switches::refuse_punch},
};

// "--data-early=N" into `n`; false when `arg` is not of that form.
bool parse_early(std::string_view arg, off_t& n) {
  constexpr std::string_view name = "--data-early=";
  if (!arg.starts_with(name)) return false;
  const std::string value(arg.substr(name.size()));
  char* end = nullptr;
  n = std::strtoll(value.c_str(), &end, 10);
  return end != value.c_str() && *end == '\0' && n > 0;
}

// "--resize-at-seek=N:LENGTH" into `r`; false when `arg` is not of that
// form.
bool parse_resize(std::string_view arg, std::string_view name, Resize& r) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  const std::string value(arg.substr(name.size() + 1));
  char* end = nullptr;
  r.at = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != ':' || r.at <= 0) return false;
  const char* length = end + 1;
  r.length = std::strtoll(length, &end, 10);
  return end != length && *end == '\0' && r.length >= 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  int i = 1;
  for (; i < argc && std::string_view(argv[i]).starts_with("--"); ++i) {
    bool known = parse_resize(argv[i], "--resize-at-seek", resize_at_seek) ||
                 parse_resize(argv[i], "--resize-at-read", resize_at_read) ||
                 parse_early(argv[i], data_early);
    for (const Flag& f : flags) {
      if (argv[i] == f.name) {
        on.*f.member = true;
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr, "fusefix: unknown switch %s\n", argv[i]);
      return 2;
    }
  }
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: fusefix [SWITCH...] BACKING MOUNTPOINT\n");
    return 2;
  }
  backing = ::open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    std::fprintf(stderr, "fusefix: %s: %s\n", argv[i], std::strerror(errno));
    return 1;
  }

  fuse_operations ops = {};
  ops.getattr = fx_getattr;
  ops.readdir = fx_readdir;
  ops.open = fx_open;
  ops.create = fx_create;
  ops.release = fx_release;
  ops.read = fx_read;
  ops.write = fx_write;
  ops.truncate = fx_truncate;
  ops.chmod = fx_chmod;
  ops.unlink = fx_unlink;
  ops.fsync = fx_fsync;
  ops.statfs = fx_statfs;
  ops.fallocate = fx_fallocate;
  ops.lseek = fx_lseek;
  ops.init = fx_init;

  // Foreground and single-threaded: the test owns the process, and one
  // request at a time keeps each misbehaviour in the order it was asked.
  std::string prog = argv[0];
  std::string foreground = "-f";
  std::string single = "-s";
  std::string mountpoint = argv[i + 1];
  std::vector<char*> args = {prog.data(), foreground.data(), single.data(), mountpoint.data()};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
