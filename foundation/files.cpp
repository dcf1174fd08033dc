/*
 * Splits and joins path text, reads and writes whole files, lists a directory by pattern, and
 * compares stat results to tell whether a file has changed. Most of the path functions find the
 * end of the directory part with dirlen, while relname has a separator rule of its own. The
 * pattern search builds its keys with pathjoin, keeps what isfile accepts and hands the strings
 * over to the table. Results on the heap come from malloc, with owned_ptr guarding them until they
 * are handed on.
 */
#include "foundation/files.h"

#include <dirent.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "foundation/aacontext.h"
#include "foundation/contract.h"
#include "foundation/owned.h"
#include "foundation/registry.h"

namespace {

// A backslash separates on every platform, so one inside a POSIX file name splits the name here
// too.
bool issep(char c) { return c == '/' || c == '\\'; }

// Position just after the last separator (0 when there is none).
size_t dirlen(const char* path) {
  // n moves past each separator met: for "a/b\c" it becomes 2 and then 4, so the last one of
  // either kind decides.
  size_t n = 0;
  for (size_t i = 0; path[i]; ++i)
    if (issep(path[i])) n = i + 1;
  return n;
}

char* concat(const char* a, size_t alen, const char* b, size_t blen) {
  char* s = static_cast<char*>(std::malloc(alen + blen + 1));
  if (!s) return nullptr;
  // relpath may pass a null a with length 0, and memcpy must not be given a null pointer even for
  // no bytes.
  if (alen) std::memcpy(s, a, alen);
  if (blen) std::memcpy(s + alen, b, blen);
  s[alen + blen] = '\0';
  return s;
}

// stat follows links, so a link counts as what it points to. The mode is written only on success;
// callers must test the result before they look at it.
bool statmode(const char* path, mode_t* mode) {
  struct stat st;
  if (!path || ::stat(path, &st) != 0) return false;
  *mode = st.st_mode;
  return true;
}

}  // namespace

// Testing path[0] before path[1] keeps the read inside an empty string. Any first character before
// the ":" counts, not only a letter.
bool isabspath(const char* path) { return path && (issep(path[0]) || (path[0] && path[1] == ':')); }

char* pathjoin(const char* dir, const char* name) {
  if (!name) return nullptr;
  if (!dir || !*dir || isabspath(name)) return strdup(name);
  size_t dl = std::strlen(dir);
  size_t nl = std::strlen(name);
  bool needsep = !issep(dir[dl - 1]);
  char* s = static_cast<char*>(std::malloc(dl + (needsep ? 1 : 0) + nl + 1));
  if (!s) return nullptr;
  std::memcpy(s, dir, dl);
  // dl moves past the added separator so that the name lands behind it; the size above was
  // computed from the old dl.
  if (needsep) s[dl++] = '/';
  std::memcpy(s + dl, name, nl + 1);
  return s;
}

char* relpath(const char* ref, const char* name) {
  CONTRACT(name != nullptr);
  size_t dl = ref ? dirlen(ref) : 0;
  return concat(ref, dl, name, std::strlen(name));
}

char* relname(const char* path) {
  CONTRACT(path != nullptr);
  // A backslash wins over a slash, so "a\b/c.txt" keeps "b/c".
  const char* base = std::strrchr(path, '\\');
  if (!base) base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  // The search is for the first dot of the base, so "server.cfg.bak" gives "server" and ".profile"
  // gives an empty string.
  const char* dot = std::strchr(base, '.');
  return strndup(base, dot ? static_cast<size_t>(dot - base) : std::strlen(base));
}

const char* pathfile(const char* path) {
  if (!path) return nullptr;
  return path + dirlen(path);
}

char* pathfile(char* path) {
  if (!path) return nullptr;
  return path + dirlen(path);
}

bool extcmp(const char* name, const char* ext) {
  CONTRACT(name != nullptr && ext != nullptr);
  size_t nl = std::strlen(name), el = std::strlen(ext);
  // The length test comes first because a longer extension would make the pointer start before the
  // name.
  return nl >= el && std::memcmp(name + nl - el, ext, el) == 0;
}

bool exticmp(const char* name, const char* ext) {
  CONTRACT(name != nullptr && ext != nullptr);
  size_t nl = std::strlen(name), el = std::strlen(ext);
  return nl >= el && strcasecmp(name + nl - el, ext) == 0;
}

bool fileexists(const char* path) {
  mode_t m;
  return statmode(path, &m);
}

bool isfile(const char* path) {
  mode_t m;
  return statmode(path, &m) && S_ISREG(m);
}

bool isdir(const char* path) {
  mode_t m;
  return statmode(path, &m) && S_ISDIR(m);
}

// The size comes from seeking to the end, so the file must be seekable. The length is stored only
// after a complete read; on failure the caller's variable keeps its value.
char* fileread(const char* path, size_t* len) {
  if (!path) return nullptr;
  FILE* f = std::fopen(path, "rb");
  if (!f) return nullptr;
  owned_ptr<char> buf;
  long size = -1;
  // A directory opens, and on some file systems even seeks to a huge "end".
  struct stat st;
  if (::fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode))
    errno = EISDIR;
  else if (std::fseek(f, 0, SEEK_END) == 0)
    size = std::ftell(f);
  if (size >= 0 && std::fseek(f, 0, SEEK_SET) == 0) {
    // The extra byte holds the NUL and also keeps an empty file from asking malloc for 0 bytes,
    // which may return null.
    buf.reset(static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1)));
    if (buf) {
      size_t got = std::fread(buf.get(), 1, static_cast<size_t>(size), f);
      // A short read, from an error or a file that shrank after it was measured, gives null and
      // not partial text.
      if (got == static_cast<size_t>(size)) {
        buf.get()[size] = '\0';
        if (len) *len = got;
      } else {
        buf.reset();
      }
    }
  }
  // fclose may change errno, and the caller should see why the read failed.
  int saved = errno;
  std::fclose(f);
  errno = saved;
  return buf.release();
}

int filewrite(const char* path, const void* data, size_t len) {
  if (!path) return -1;
  FILE* f = std::fopen(path, "wb");
  if (!f) return -1;
  // With length 0 the data may be null, as it is when the text overload gets a null text; fwrite
  // is then skipped.
  bool ok = len == 0 || std::fwrite(data, 1, len, f) == len;
  // The data may still sit in the stream buffer: only a successful flush and close
  // mean it reached the file.
  ok = std::fflush(f) == 0 && ok;
  // Keeps the reason of a failed write or flush across fclose, unless closing fails too and brings
  // its own.
  int saved = errno;
  if (std::fclose(f) != 0) {
    ok = false;
    saved = errno;
  }
  errno = saved;
  return ok ? 0 : -2;
}

int filewrite(const char* path, const char* text) {
  return filewrite(path, text, text ? std::strlen(text) : 0);
}

aaContext* filesearch(const char* pattern) {
  CONTRACT(pattern != nullptr);
  std::string dir, files;
  // Only "/" splits the pattern. A backslash after the last "/" goes to fnmatch, where it quotes
  // the next character.
  const char* slash = std::strrchr(pattern, '/');
  if (isdir(pattern)) {
    dir = pattern;
    files = "*";
  } else if (slash) {
    // The slash stays in the directory, so "/x*" searches "/" and not an empty path.
    dir.assign(pattern, static_cast<size_t>(slash - pattern) + 1);
    files = slash + 1;
  } else {
    dir = ".";
    files = pattern;
  }
  aaContext* found = aa_new(0);
  if (!found) return nullptr;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return found;
  bool failed = false;
  while (struct dirent* e = ::readdir(d)) {
    // Without FNM_PERIOD a "*" also matches names that begin with a dot; "." and ".." are then
    // dropped by the isfile test.
    if (::fnmatch(files.c_str(), e->d_name, FNM_CASEFOLD) != 0) continue;
    owned_ptr<char> full(pathjoin(dir.c_str(), e->d_name));
    if (!full) {
      failed = true;
      break;
    }
    if (!isfile(full.get())) continue;
    // The entry's name may be overwritten by the next readdir, so the table gets a copy.
    owned_ptr<char> name(strdup(e->d_name));
    if (!name || aa_set(found, full.get(), name.get(), AA_OWNKEY | AA_OWNVAL) < 0) {
      failed = true;
      break;
    }
    // The table owns both now.
    full.release();
    name.release();
  }
  ::closedir(d);
  // A list cut short by lack of memory is thrown away, so a caller never takes it for the whole
  // directory.
  if (failed) {
    aa_free(found);
    return nullptr;
  }
  return found;
}

namespace {

// Directory of the running program file, with its final "/"; empty when it cannot be read.
std::string programdir() {
  std::string exe(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n < 0) return std::string();
    // readlink cuts a long path without an error and adds no NUL. A result that fills the buffer
    // may be cut, so the buffer doubles, 256 to 512 and so on, until there is room to spare.
    if (static_cast<size_t>(n) < exe.size()) {
      exe.resize(static_cast<size_t>(n));
      break;
    }
    exe.resize(exe.size() * 2);
  }
  exe.resize(dirlen(exe.c_str()));
  return exe;
}

std::string currentdir() {
  owned_ptr<char> cwd(::getcwd(nullptr, 0));
  return cwd ? std::string(cwd.get()) : std::string("./");
}

}  // namespace

int defaultdir(const char* argv0, registry* reg, const char* key, const char* suffix) {
  CONTRACT(reg != nullptr);
  CONTRACT(key != nullptr);
  try {
    char* current = nullptr;
    int found = reg->get(key, current);
    bool absolute = found == 0 && isabspath(current);
    // The answer is already in absolute, so the text can be released before either way out.
    registry::free(current);
    if (absolute) return 0;

    std::string dir;
    size_t dl = argv0 ? dirlen(argv0) : 0;
    if (dl == 0) {
      // Started through PATH: the current directory says nothing about where the program is.
      dir = programdir();
      if (dir.empty()) return 0;
    } else {
      dir.assign(argv0, dl);
      // The parts are joined without being normalised: "./prog" started in "/w" gives "/w/./".
      if (!isabspath(dir.c_str())) dir = currentdir() + "/" + dir;
    }
    if (suffix) dir += suffix;
    return reg->set(key, dir.c_str()) == REG_OK ? 0 : -2;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void closefd(int fd) {
  if (fd >= 0) ::close(fd);
}

file_stamp file_stamp::of(const struct stat& st) {
  file_stamp s;
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

file_stamp file_stamp::at(const char* path) {
  struct stat st;
  // A failed stat gives a default stamp, whose present is false.
  return path != nullptr && ::stat(path, &st) == 0 ? of(st) : file_stamp();
}

file_stamp file_stamp::of_fd(int fd) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 ? of(st) : file_stamp();
}

bool file_stamp::same_file(const file_stamp& o) const {
  // Two absent stamps are not the same file, although operator== below calls them equal.
  return present && o.present && dev == o.dev && ino == o.ino;
}

bool file_stamp::operator==(const file_stamp& o) const {
  if (present != o.present) return false;
  // A file that was missing and still is counts as unchanged.
  if (!present) return true;
  // The change time is compared as well because a program can set the modification time back, and
  // doing so moves the change time.
  return same_file(o) && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}
