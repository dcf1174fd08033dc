// The safe write: a new file beside the target, synced, renamed over it, the folder synced;
// links followed to their target, leftovers of killed writers removed.
#include "foundation/safewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "foundation/errtext.h"
#include "foundation/files.h"
#include "foundation/owned.h"
#include "foundation/safewrite_internal.h"

namespace {

// Attempts at making the new file when a concurrent clean-up removed it before it was locked.
constexpr int kCreateAttempts = 5;
// Links followed at most, as the kernel does (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

int real_sync_file(int fd) { return ::fsync(fd); }

struct split_path {
  std::string dir, base;
};

split_path split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

// One mutex per file (its folder resolved, so that two spellings of one path share it): the
// new file's name is per process, so two writers in one process would write the same file.
std::mutex& path_lock(const std::string& path) {
  static std::mutex table_lock;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> table;
  const split_path p = split(path);
  std::string name = path;
  if (owned_ptr<char> real{realpath(p.dir.c_str(), nullptr)})
    name = std::string(real.get()) + "/" + p.base;
  std::lock_guard<std::mutex> g(table_lock);
  auto& slot = table[name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The entry still names the file open at fd.
bool names_fd(int dirfd, const char* entry, int fd) {
  struct stat byname;
  return ::fstatat(dirfd, entry, &byname, AT_SYMLINK_NOFOLLOW) == 0 &&
         file_stamp::of(byname).same_file(file_stamp::of_fd(fd));
}

// Removes one leftover when no writer holds it; true when it went.
bool remove_if_unheld(int dirfd, const char* entry) {
  owned_fd fd(::openat(dirfd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // A link never is a writer's file; anything else that cannot be opened is left alone.
    return errno == ELOOP && ::unlinkat(dirfd, entry, 0) == 0;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a live writer's
  // Checked under the lock: the name may have been reused by a writer that has not locked yet.
  return names_fd(dirfd, entry, fd.get()) && ::unlinkat(dirfd, entry, 0) == 0;
}

}  // namespace

namespace safewrite_internal {

disk_calls& disk() {
  static disk_calls calls{real_sync_file, ::sync_folder};
  return calls;
}

}  // namespace safewrite_internal

std::string follow_links(const std::string& path) {
  std::string at = path;
  for (int i = 0; i < kMaxLinks; i++) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string to(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), &to[0], to.size());
    if (n <= 0 || size_t(n) >= to.size()) return at;  // changed meanwhile: the open decides
    to.resize(size_t(n));
    at = to[0] == '/' ? to : split(at).dir + "/" + to;
  }
  return path;
}

const char* not_regular(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

std::string not_regular_text(const char* kind) {
  return std::string("not a regular file but ") + kind;
}

bool is_leftover_name(const char* entry, const std::string& base) {
  if (std::strncmp(entry, base.c_str(), base.size()) != 0) return false;
  const char* p = entry + base.size();
  if (*p++ != '~') return false;
  if (*p == '~') p++;
  if (*p < '1' || *p > '9') return false;
  long n = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    if ((n = n * 10 + (*p - '0')) > INT_MAX) return false;
  return *p == '\0';
}

int remove_leftovers(const std::string& path) {
  const split_path p = split(path);
  DIR* d = ::opendir(p.dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d))
    if (is_leftover_name(e->d_name, p.base) && remove_if_unheld(::dirfd(d), e->d_name)) removed++;
  ::closedir(d);
  return removed;
}

int sync_folder(const std::string& path) {
  owned_fd dir(::open(split(path).dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  if (::fsync(dir.get()) == 0 || errno == EINVAL) return 0;
  return errno;
}

safe_file::safe_file(const std::string& path, mode_t new_mode)
    : path_(path),
      target_(follow_links(path)),
      temp_(target_ + "~" + std::to_string(::getpid())),
      serial_(path_lock(target_)) {
  struct stat old;
  const bool replaces = ::stat(target_.c_str(), &old) == 0;
  if (!replaces && errno != ENOENT) {
    fail(safe_stage::create, errno);  // a loop of links, a folder that cannot be searched
    return;
  }
  // Renaming over a folder, a pipe or a device would replace what is no settings file at all.
  if (replaces && (refused_ = not_regular(old.st_mode)) != nullptr) {
    fail(safe_stage::create, S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
    return;
  }
  // First, so that however many writers are killed one after the other, only the file of the
  // last one can remain.
  remove_leftovers(target_);
  create(replaces, old, new_mode);
}

void safe_file::create(bool replaces, const struct stat& old, mode_t new_mode) {
  for (int attempt = 0; attempt < kCreateAttempts; attempt++) {
    // One this process left earlier is replaced, never written through (it could be a link
    // planted elsewhere). Created 0600 so that a secret never lies readable in between.
    ::unlink(temp_.c_str());
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      fail(safe_stage::create, errno);
      return;
    }
    if (::flock(fd_, LOCK_EX) != 0) {
      fail(safe_stage::create, errno);
      return;
    }
    if (names_fd(AT_FDCWD, temp_.c_str(), fd_)) break;
    // Another writer's clean-up took it for a leftover before it was locked.
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    fail(safe_stage::create, EAGAIN);
    return;
  }
  // Failing the owner or the mode leaves the new file 0600 and the writer's.
  if (replaces && ::geteuid() == 0 && ::fchown(fd_, old.st_uid, old.st_gid) != 0) {
  }
  if (::fchmod(fd_, replaces ? old.st_mode & 07777 : new_mode) != 0) {
  }
}

bool safe_file::restart() {
  if (!ok()) return false;
  written_ = 0;
  synced_ = false;
  if (!placed_) {
    if (::ftruncate(fd_, 0) != 0) return fail(safe_stage::write, errno);
    if (::lseek(fd_, 0, SEEK_SET) != 0) return fail(safe_stage::write, errno);
    return true;
  }
  // The last file went into place: a new one, with the mode of the file it will replace.
  ::close(fd_);
  fd_ = -1;
  placed_ = false;
  struct stat old;
  const bool replaces = ::stat(target_.c_str(), &old) == 0;
  create(replaces, old, 0600);
  return ok();
}

safe_file::~safe_file() {
  if (fd_ >= 0) {
    if (!placed_ && !leave_) ::unlink(temp_.c_str());  // while locked: nobody else removes it
    ::close(fd_);
  }
}

std::string safe_file::reason() const {
  if (refused_ != nullptr) return not_regular_text(refused_);
  return error_ != 0 ? errnotext(error_) : "";
}

bool safe_file::fail(safe_stage stage, int err) {
  stage_ = stage;
  error_ = err != 0 ? err : EIO;
  return false;
}

bool safe_file::write(const void* data, size_t len) {
  if (!ok()) return false;
  const char* p = static_cast<const char*>(data);
  for (size_t done = 0; done < len;) {
    const ssize_t n = ::write(fd_, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(safe_stage::write, n < 0 ? errno : ENOSPC);
    done += size_t(n);
    written_ += size_t(n);
  }
  return true;
}

bool safe_file::sync() {
  if (!ok()) return false;
  if (!synced_ && safewrite_internal::disk().sync_file(fd_) != 0)
    return fail(safe_stage::sync, errno);
  synced_ = true;
  return true;
}

bool safe_file::place(bool replace, bool folder) {
  if (!sync()) return false;
  if (replace) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(safe_stage::place, errno);
  } else if (target_ != path_) {
    return fail(safe_stage::place, EEXIST);  // the path is a link: it exists
  } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return fail(safe_stage::place, err);
    // A file system without the flag: a link fails the same way on an existing path.
    if (::link(temp_.c_str(), path_.c_str()) != 0) return fail(safe_stage::place, errno);
    ::unlink(temp_.c_str());
  }
  placed_ = true;
  if (folder) {
    if (int err = safewrite_internal::disk().sync_folder(target_))
      return fail(safe_stage::folder, err);
  }
  return true;
}

int safe_write(const std::string& path, const void* data, size_t len, mode_t new_mode, bool replace,
               safe_stage* stage) {
  safe_file f(path, new_mode);
  f.write(data, len);
  f.place(replace);
  if (stage != nullptr) *stage = f.stage();
  return f.error();
}
