// The ini layer: the line rules of an ini section file (headers, key lines, section ends,
// line ends, what counts as text), reading one key, and the locked rewrite that sets or
// deletes keys.
#include "foundation/inifile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errtext.h"
#include "foundation/owned.h"
#include "foundation/safewrite.h"
#include "foundation/strutil.h"

namespace {

inline char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
inline bool blank(char c) { return c == ' ' || c == '\t'; }

// ASCII case-insensitive comparison of n bytes; lines may hold NUL bytes.
bool equalci(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// The text without the blanks and tabs around it.
std::string trimmed(const char* s, size_t n) {
  size_t b = 0;
  while (b < n && blank(s[b])) ++b;
  while (n > b && blank(s[n - 1])) --n;
  return std::string(s + b, n - b);
}

// One line of a text: its bytes without the line end (len) and with it (size). A line ends
// with LF, CR LF or a CR alone (an old Mac editor's files).
struct line_view {
  const char* s;
  size_t len;
  size_t size;
};

line_view line_at(const char* text, size_t total, size_t pos) {
  const char* s = text + pos;
  const size_t n = total - pos;
  size_t i = 0;
  while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
  size_t size = i;
  if (i < n) size = (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') ? i + 2 : i + 1;
  return {s, i, size};
}

// The section a header names: its name without brackets and surrounding blanks.
struct section_id {
  std::string name;
  explicit section_id(const std::string& header)
      : name(header.size() >= 2 && header.front() == '[' && header.back() == ']'
                 ? trimmed(header.data() + 1, header.size() - 2)
                 : trimmed(header.data(), header.size())) {}
  // The section without a name ("[]") also holds the lines before the first header: a file
  // written by hand often has its keys there with no header at all.
  bool unnamed() const { return name.empty(); }
};

// "[", blanks, the name (letter case ignored), blanks, "]": a person who writes
// "[ Pellion ]" means the section Pellion.
bool is_header(const line_view& l, const section_id& sec) {
  if (l.len == 0 || l.s[0] != '[') return false;
  size_t i = 1;
  while (i < l.len && blank(l.s[i])) ++i;
  if (l.len - i < sec.name.size() || !equalci(l.s + i, sec.name.data(), sec.name.size()))
    return false;
  i += sec.name.size();
  while (i < l.len && blank(l.s[i])) ++i;
  return i < l.len && l.s[i] == ']';
}

// Where the value of the key begins when the line is a line of the key (blanks and tabs
// around the key ignored), else npos. The key comes trimmed.
size_t value_at(const line_view& l, const std::string& key) {
  size_t i = 0;
  while (i < l.len && blank(l.s[i])) ++i;
  if (l.len - i < key.size() || !equalci(l.s + i, key.data(), key.size())) return std::string::npos;
  i += key.size();
  while (i < l.len && blank(l.s[i])) ++i;
  return i < l.len && l.s[i] == '=' ? i + 1 : std::string::npos;
}

// The section ends at a line that begins with "[" or with one blank and "[". A "[" further
// inside a line (a value such as "ldap://[::1]") does not end it.
bool section_end(const line_view& l) {
  return (l.len >= 1 && l.s[0] == '[') || (l.len >= 2 && l.s[0] == ' ' && l.s[1] == '[');
}

// The parts of a rewritten text whose failure to write has a message of its own.
struct edit_layout {
  size_t header_begin = SIZE_MAX, header_end = SIZE_MAX;    // set: copy of the section header
  size_t keyline_begin = SIZE_MAX, keyline_end = SIZE_MAX;  // the new key line
  size_t append_begin = SIZE_MAX;                           // appended header and key line
};

// What an editor may have put around the lines: a UTF-8 byte-order mark before the first
// one, and CR LF or CR line ends. Neither is part of a header, key or value, and a rewrite
// keeps both.
const char kBom[] = "\xEF\xBB\xBF";
size_t bom_length(const char* text, size_t len) {
  return len >= 3 && std::memcmp(text, kBom, 3) == 0 ? 3 : 0;
}
// The line end of the file's first line; a file without one gets a line feed.
const char* line_end_of(const std::string& text) {
  const line_view l = line_at(text.data(), text.size(), 0);
  if (l.size == l.len || l.s[l.len] == '\n') return "\n";
  return l.size == l.len + 2 ? "\r\n" : "\r";
}
bool ends_line(const std::string& out) {
  return !out.empty() && (out.back() == '\n' || out.back() == '\r');
}

// Whether the lines before the first section end hold anything but blanks and comments.
bool leading_keys(const std::string& in, size_t pos) {
  while (pos < in.size()) {
    const line_view l = line_at(in.data(), in.size(), pos);
    pos += l.size;
    if (section_end(l)) return false;
    if (l.len > 0 && l.s[0] == ';') continue;
    for (size_t i = 0; i < l.len; ++i)
      if (!blank(l.s[i])) return true;
  }
  return false;
}

bool has_header(const std::string& in, size_t pos, const section_id& sec) {
  while (pos < in.size()) {
    const line_view l = line_at(in.data(), in.size(), pos);
    if (is_header(l, sec)) return true;
    pos += l.size;
  }
  return false;
}

void key_line(std::string& out, const std::string& key, const char* value, const char* eol,
              edit_layout& lay) {
  lay.keyline_begin = out.size();
  out.append(key).append(1, '=').append(value).append(eol);
  lay.keyline_end = out.size();
}

int edit(const std::string& in, const std::string& header, int op, const char* rawkey,
         const char* value, std::string& out, edit_layout& lay) {
  const section_id sec(header);
  const std::string key = trimmed(rawkey, std::strlen(rawkey));
  const size_t bom = bom_length(in.data(), in.size());
  const char* eol = line_end_of(in);
  out.clear();
  out.reserve(in.size() +
              (op == INI_SET ? header.size() + key.size() + std::strlen(value) + 6 : 0));
  out.append(in, 0, bom);
  // The lines before any header are inside the unnamed section; they are its first part.
  const bool lead = sec.unnamed() && leading_keys(in, bom);
  bool found = false, insection = sec.unnamed(), dropped = false;
  if (op == INI_SET && lead && !has_header(in, bom, sec)) {
    found = true;  // keys before any header and no "[]": the key goes first
    key_line(out, key, value, eol, lay);
  }
  size_t pos = bom;
  while (pos < in.size()) {
    const line_view l = line_at(in.data(), in.size(), pos);
    pos += l.size;
    const bool header_line = is_header(l, sec);
    if (op == INI_SET) {
      if (!found && header_line) {
        found = insection = true;
        lay.header_begin = out.size();
        out.append(l.s, l.size);
        if (l.size == l.len) out += eol;
        lay.header_end = out.size();
        key_line(out, key, value, eol, lay);
        continue;
      }
      if (insection) {
        if (value_at(l, key) != std::string::npos) continue;
        if (section_end(l)) insection = false;
      }
    } else {
      if (header_line) {
        found = insection = true;
        out.append(l.s, l.size);
        continue;
      }
      if (insection) {
        if (!dropped && value_at(l, key) != std::string::npos) {
          dropped = true;
          continue;
        }
        if (section_end(l)) insection = false;
      }
    }
    out.append(l.s, l.size);
  }
  if (op == INI_SET) {
    if (!found) {
      lay.append_begin = out.size();
      if (out.size() > bom && !ends_line(out)) out += eol;
      out.append(header).append(eol);
      key_line(out, key, value, eol, lay);
    }
    return INI_OK;
  }
  if (dropped) return INI_OK;
  return found || lead ? INI_ENOKEY : INI_ENOSECTION;
}

// The message for a write that failed after `done` bytes of the new text, with the system's
// reason.
std::string write_failure(int op, const edit_layout& lay, const std::string& text,
                          const std::string& header, size_t done, const std::string& tmp,
                          const std::string& reason) {
  const size_t total = text.size();
  size_t at = done < total ? done : (total ? total - 1 : 0);
  const char* what;
  if (op == INI_SET) {
    if (at >= lay.append_begin)
      what = "set_profile_string: writing new line + subkey failed: %.800s: %s";
    else if (at >= lay.keyline_begin && at < lay.keyline_end)
      what = "set_profile_string: writing new line failed: %.800s: %s";
    else if (at >= lay.header_begin && at < lay.header_end)
      what = "set_profile_string: writing old failed: %.800s: %s";
    else
      what = "set_profile_string: writing line failed: %.800s: %s";
  } else {
    // A delete copies every header line of the section, each one a line of its own in the
    // new text.
    size_t pos = 0;
    line_view l = line_at(text.data(), total, 0);
    while (pos + l.size <= at && pos + l.size < total) {
      pos += l.size;
      l = line_at(text.data(), total, pos);
    }
    if (is_header(l, section_id(header)))
      what = "delete_profile_string: writing old failed: %.800s: %s";
    else
      what = "delete_profile_string: writing new line failed: %.800s: %s";
  }
  return strprintf(what, tmp.c_str(), reason.c_str());
}

// How long a read waits for a file that keeps changing under it, and how long a file must
// have rested before a rewrite reads it: an editor that writes a file in place writes it in
// pieces, and a text read between two pieces is not the file.
constexpr std::chrono::milliseconds kSettleDeadline{5000};
constexpr std::chrono::milliseconds kRest{20};

// Milliseconds since the file's last modification (negative for a time in the future).
long long age_ms(const file_stamp& st) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (now.tv_sec - st.mtime.tv_sec) * 1000LL + (now.tv_nsec - st.mtime.tv_nsec) / 1000000;
}

// Reads the whole file at fd from its start into text; false with errno on a read error.
bool read_all(int fd, off_t hint, std::string& text) {
  size_t have = 0;
  for (;;) {
    if (text.size() < have + 65536)
      text.resize(std::max(have + 65536, size_t(std::max<off_t>(hint, 0)) + 4096));
    const ssize_t n = ::pread(fd, &text[have], text.size() - have, off_t(have));
    if (n > 0) {
      have += size_t(n);
    } else if (n == 0) {
      text.resize(have);
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

// The file this process placed last at each path: whole by making, so a rewrite right after
// it need not wait for it to rest.
class placed_files {
public:
  static placed_files& all() {
    static placed_files p;
    return p;
  }
  void put(const std::string& path, const file_stamp& st) {
    std::lock_guard<std::mutex> g(lock_);
    files_[path] = st;
  }
  bool ours(const std::string& path, const file_stamp& st) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = files_.find(path);
    return it != files_.end() && it->second == st;
  }

private:
  std::mutex lock_;
  std::map<std::string, file_stamp> files_;
};

// While a file is read, and by a rewrite until it is replaced, no program may have it open for
// writing: a read lease is granted only then, and a program that opens the file for writing
// meanwhile (a person's editor saving in place) waits for the lease to go and shows in
// F_GETLEASE. Where no lease can be had (a file of another owner, a network file system) the
// settled read stands alone.
//
// The kernel tells a lease holder of an opener by a signal to the process, SIGIO unless the
// descriptor names another, and SIGIO ends a process. The lease takes SIGURG, which is ignored
// unless a program handles it (then no lease is taken), and the descriptor's owner is cleared
// at once so that not even that is sent.
class read_lease {
public:
  read_lease() = default;
  read_lease(const read_lease&) = delete;
  read_lease& operator=(const read_lease&) = delete;
  ~read_lease() { drop(); }

  // Takes the lease on fd (read-only), waiting until `end` while a program has the file open
  // for writing. False when that wait ran out; true when the lease is held or cannot be had
  // here.
  bool take(int fd, std::chrono::steady_clock::time_point end) {
    drop();
    if (!signal_harmless() || ::fcntl(fd, F_SETSIG, kSignal) != 0) return true;
    std::chrono::milliseconds pause{1};
    while (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
      if (errno != EAGAIN) return true;  // no leases here
      if (std::chrono::steady_clock::now() >= end) return false;
      // An editor's save takes a few milliseconds: look again soon.
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds{5});
    }
    fd_ = fd;
    ::fcntl(fd, F_SETOWN, 0);
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    fd_ = -1;
  }
  bool held() const { return fd_ >= 0; }
  // A program opened the file for writing since the lease was taken.
  bool broken() const { return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) != F_RDLCK; }

private:
  static constexpr int kSignal = SIGURG;
  static bool signal_harmless() {
    struct sigaction sa;
    return ::sigaction(kSignal, nullptr, &sa) == 0 && !(sa.sa_flags & SA_SIGINFO) &&
           (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN);
  }
  int fd_ = -1;
};

// Reads the file at fd whole and unchanged: the file's identity, size and times are the same
// before and after the read, and with `rest` (the path a rewrite reads) it was not modified
// within kRest before it unless this process placed it so. A file that keeps changing is read
// again until `end`, the deadline of the whole read it is part of; then false with EAGAIN. The
// stamp the text belongs to goes to `stamp`.
bool read_settled(int fd, const std::string* rest, std::chrono::steady_clock::time_point end,
                  std::string& text, file_stamp& stamp) {
  std::chrono::milliseconds pause{1};
  for (;;) {
    const file_stamp before = file_stamp::of_fd(fd);
    if (!before.present) return false;
    const long long age = age_ms(before);
    if (rest && age < kRest.count() && !placed_files::all().ours(*rest, before))
      std::this_thread::sleep_for(std::min(kRest, kRest - std::chrono::milliseconds(age)));
    if (!read_all(fd, before.size, text)) return false;
    if (file_stamp::of_fd(fd) == before) {
      stamp = before;
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      errno = EAGAIN;
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
}

// Reads the file at fd for a reader: under a lease where one can be had, so that no program is
// halfway through writing it; one that opens it during the read makes the text read again. A
// program that keeps the file open for writing is waited for a moment (kReaderLeaseWait), then
// the settled read stands alone. False with errno as read_settled.
constexpr std::chrono::milliseconds kReaderLeaseWait{1000};

bool read_whole(int fd, std::string& text, file_stamp& stamp) {
  const auto end = std::chrono::steady_clock::now() + kSettleDeadline;
  for (;;) {
    read_lease lease;
    lease.take(fd, std::min(end, std::chrono::steady_clock::now() + kReaderLeaseWait));
    if (!read_settled(fd, nullptr, end, text, stamp)) return false;
    if (!lease.broken()) return true;
    if (std::chrono::steady_clock::now() >= end) {
      errno = EAGAIN;
      return false;
    }
  }
}

// Opens the path for reading: a regular file only, and never blocking on a named pipe or a
// device. -1 with errno; for a path that names something else, errno EISDIR or EINVAL and
// what it names in *kind.
int open_regular(const char* path, const char** kind) {
  *kind = nullptr;
  owned_fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  if ((*kind = not_regular(st.st_mode)) != nullptr) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

}  // namespace

bool ini_text(const char* data, size_t len, std::string& why) {
  // UTF-16 and UTF-32 marks; such a file read as bytes has NULs all through it.
  if (len >= 2 && ((uint8_t(data[0]) == 0xFF && uint8_t(data[1]) == 0xFE) ||
                   (uint8_t(data[0]) == 0xFE && uint8_t(data[1]) == 0xFF))) {
    why = "not a text file: UTF-16 (only UTF-8 is read)";
    return false;
  }
  size_t pos = bom_length(data, len);
  while (pos < len) {
    const line_view l = line_at(data, len, pos);
    pos += l.size;
    if (std::memchr(l.s, '\0', l.size) != nullptr) {
      why = "not a text file: a NUL byte before the first section header";
      return false;
    }
    if (l.len > 0 && l.s[0] == '[') break;
  }
  return true;
}

FILE* ini_open(const char* path, const char* mode, bool retry, std::string* why) {
  const bool read_only = (mode[0] == 'r' || mode[0] == 'R') && mode[1] == '\0';
  if (!read_only) {
    std::string m = std::string(mode) + "e";
    return std::fopen(path, m.c_str());
  }
  const char* kind = nullptr;
  auto open_read = [&]() -> FILE* {
    const int fd = open_regular(path, &kind);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "r");
    if (!f) ::close(fd);
    return f;
  };
  FILE* f = open_read();
  // Opened, or no regular file there: either way the answer, never waited for.
  auto decided = [&] { return f != nullptr || kind != nullptr; };
  for (int i = 0; retry && !decided() && i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f = open_read();
  }
  if (retry && !decided()) {
    // Only a file that is really missing is created; one that exists but cannot be opened
    // keeps its contents.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    f = open_read();
  }
  if (kind && why) *why = not_regular_text(kind);
  return f;
}

ini_reader::~ini_reader() { reset(); }

void ini_reader::reset() {
  if (f) std::fclose(f);
  f = nullptr;
}

void ini_reader::adopt(FILE* file) {
  reset();
  f = file;
  held = -1;
  stamp = f ? file_stamp::of_fd(fileno(f)) : file_stamp();
}

namespace {

// The text already read is still the file's: same file at the path, same size, same times.
bool unchanged(const ini_reader& r, const char* path) {
  return r.f && r.held >= 0 && r.stamp.present && file_stamp::at(path) == r.stamp;
}

// Finds the key of the section in the text of a file.
int ini_find(const char* text, size_t have, const std::string& header, const char* key,
             std::string& value);

}  // namespace

int ini_load(ini_reader& r, const char* path, std::string& why) {
  why.clear();
  if (!unchanged(r, path)) {
    r.held = -1;
    if (r.f && !(r.stamp.present && file_stamp::at(path).same_file(r.stamp))) r.reset();
    if (!r.f) {
      FILE* f = ini_open(path, "r", false, &why);
      if (!f) return INI_ECREATE;
      r.adopt(f);
    }
    // The whole file in one go: a line of any length is one line, and scanning memory is
    // far cheaper than reading line by line.
    try {
      if (!read_whole(fileno(r.f), r.text, r.stamp)) {
        if (errno == EAGAIN) why = "it kept changing while it was read";
        return INI_EREAD;
      }
    } catch (const std::bad_alloc&) {
      return INI_ENOMEM;
    }
    // Checked once a read: a text kept for the next reads has passed. One that fails is not
    // kept, so every read of it fails the same way.
    if (!ini_text(r.text.data(), r.text.size(), why)) return INI_EREAD;
    r.held = ssize_t(r.text.size());
  }
  return INI_OK;
}

int ini_get(ini_reader& r, const char* path, const std::string& header, const char* key,
            std::string& value, std::string& err) {
  // Pages read a dozen keys each: the file is read again only when it changed.
  std::string why;
  switch (ini_load(r, path, why)) {
    case INI_OK: break;
    case INI_ECREATE:
      if (why.empty()) {
        err = strprintf("Error opening file %.800s.", path);
        return INI_ENOMEM;
      }
      [[fallthrough]];  // a path that names no regular file: what it names
    case INI_EREAD:
      err = why.empty() ? strprintf("Error reading file %.800s.", path)
                        : strprintf("Error reading file %.800s: %s.", path, why.c_str());
      return INI_EREAD;
    default: err.clear(); return INI_ENOMEM;
  }
  try {
    return ini_find(r.text.data(), size_t(r.held), header, key, value);
  } catch (const std::bad_alloc&) {
    err.clear();
    return INI_ENOMEM;
  }
}

namespace {

int ini_find(const char* text, size_t have, const std::string& header, const char* rawkey,
             std::string& value) {
  const section_id sec(header);
  const std::string key = trimmed(rawkey, std::strlen(rawkey));
  size_t pos = bom_length(text, have);
  // The unnamed section: the lines before any header, then those under the first "[]".
  bool insection = sec.unnamed(), leading = insection;
  while (pos < have) {
    const line_view l = line_at(text, have, pos);
    pos += l.size;
    if (l.len == 0 || l.s[0] == ';') continue;
    const bool isheader = is_header(l, sec);
    if (!insection) {
      insection = isheader;
      continue;
    }
    if (section_end(l)) {
      if (!leading) return INI_ENOKEY;
      leading = false;
      insection = isheader;
      continue;
    }
    const size_t at = value_at(l, key);
    if (at != std::string::npos) {
      value.assign(l.s + at, l.len - at);
      return INI_OK;
    }
  }
  return INI_ENOKEY;
}

}  // namespace

int ini_edit(const std::string& in, const std::string& header, int op, const char* key,
             const char* value, std::string& out) {
  edit_layout lay;
  return edit(in, header, op, key, value, out, lay);
}

namespace {

// The new text of a rewrite, made from the file's current text: INI_OK to write it, any
// other code to leave the file as it is and return that code.
struct text_change {
  virtual ~text_change() = default;
  virtual int make(const std::string& in, std::string& out) = 0;
  // The message for a write of `out` that failed after `done` bytes.
  virtual std::string write_failure(const std::string& out, size_t done, const std::string& tmp,
                                    const std::string& reason) = 0;
};

struct one_change : text_change {
  const std::string& header;
  int op;
  const char* key;
  const char* value;
  edit_layout lay;
  one_change(const std::string& h, int o, const char* k, const char* v)
      : header(h), op(o), key(k), value(v) {}
  int make(const std::string& in, std::string& out) override {
    return edit(in, header, op, key, value ? value : "", out, lay);
  }
  std::string write_failure(const std::string& out, size_t done, const std::string& tmp,
                            const std::string& reason) override {
    return ::write_failure(op, lay, out, header, done, tmp, reason);
  }
};

// Every change of one commit on the same text, so that one rename lands them all.
struct many_changes : text_change {
  const std::string& header;
  const std::vector<ini_op>& ops;
  many_changes(const std::string& h, const std::vector<ini_op>& o) : header(h), ops(o) {}
  int make(const std::string& in, std::string& out) override {
    std::string cur = in, next;
    edit_layout lay;
    bool changed = false;
    for (const ini_op& o : ops) {
      int rc = edit(cur, header, o.op, o.key.c_str(), o.value.c_str(), next, lay);
      if (rc == INI_ENOSECTION || rc == INI_ENOKEY) continue;  // nothing there to delete
      if (rc != INI_OK) return rc;
      cur.swap(next);
      changed = true;
    }
    out.swap(cur);
    return changed ? INI_OK : INI_ENOKEY;
  }
  std::string write_failure(const std::string&, size_t, const std::string& tmp,
                            const std::string& reason) override {
    return strprintf("set_profile_string: writing line failed: %.800s: %s", tmp.c_str(),
                     reason.c_str());
  }
};

// How long a rewrite waits for another process's rewrite of a file in the same folder, and
// how often it starts over because the file changed between its read and its rename.
constexpr std::chrono::milliseconds kLockDeadline{30000};
constexpr int kRewriteAttempts = 20;

// The lock every rewrite of a file in the folder holds from its read to its rename. On the
// folder, not the file: the rename replaces the file's inode, and a lock on the old one would
// no longer stop the next writer.
class folder_lock {
public:
  explicit folder_lock(const std::string& file) {
    const size_t slash = file.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
    fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_.get() < 0) {
      err_ = errno;
      return;
    }
    const auto end = std::chrono::steady_clock::now() + kLockDeadline;
    std::chrono::milliseconds pause{1};
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        err_ = errno;
        return;
      }
      if (std::chrono::steady_clock::now() >= end) {
        err_ = ETIMEDOUT;
        return;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds{20});
    }
  }
  int error() const { return err_; }

private:
  owned_fd fd_;
  int err_ = 0;
};

// The message of a safe write that failed, by its stage.
int placing_failure(const safe_file& tmp, const char* path, text_change& change,
                    const std::string& next, std::string& err) {
  const std::string why = tmp.reason();
  switch (tmp.stage()) {
    case safe_stage::place:
      err = strprintf(
          "change_profile_string: failed to rename new file %.800s to old file %.800s, "
          "successfully rolled back to old file: %s",
          tmp.temp().c_str(), path, why.c_str());
      return INI_ERENAME;
    case safe_stage::sync:
      err = strprintf("change_profile_string: could not sync new file %.800s: %s",
                      tmp.temp().c_str(), why.c_str());
      return INI_EWRITE;
    case safe_stage::folder:
      // The new file is in place; only its lasting through a power cut is in doubt.
      err = strprintf("change_profile_string: could not sync the folder of %.800s: %s", path,
                      why.c_str());
      return INI_EWRITE;
    default: err = change.write_failure(next, tmp.written(), tmp.temp(), why); return INI_EWRITE;
  }
}

// The source of a rewrite: the file as read, open, so that writes that reach it after the
// read are seen even once the path names another file. Its lease (declared after the
// descriptor, so that it goes first) is held from the read to the rename.
struct source {
  owned_fd fd;
  read_lease lease;
  bool at_path = true;  // the path named it when it was read
  file_stamp stamp;     // of the file when it was read
  std::string text;

  void reset(int newfd) {
    lease.drop();
    fd.reset(newfd);
    at_path = true;
  }
  // Another program opened the file for writing since the lease was taken.
  bool written_meanwhile() const { return lease.broken(); }
};

// Takes the lease, waiting while another program has the file open for writing. INI_OK, or
// INI_EREAD with err set when that lasts beyond `end`.
int lease_source(source& src, const char* path, std::chrono::steady_clock::time_point end,
                 std::string& err) {
  if (src.lease.take(src.fd.get(), end)) return INI_OK;
  err = strprintf("Error reading file %.800s: another program keeps it open for writing", path);
  return INI_EREAD;
}

// Opens the file at the path as the source; INI_OK or a failure code with err set.
int open_source(source& src, const std::string& target, const char* path, std::string& err) {
  const char* kind = nullptr;
  src.reset(open_regular(target.c_str(), &kind));
  if (src.fd.get() >= 0) return INI_OK;
  if (kind) {
    err = strprintf("set_profile_string: not writing %.800s: %s", path,
                    not_regular_text(kind).c_str());
  } else {
    err = strprintf("set_profile_string: ini_rewind failed: %.800s: %s", path, errnotext(errno));
  }
  return INI_ECREATE;
}

// Reads the source whole and unchanged; INI_OK or INI_EREAD with err set.
int read_source(source& src, const std::string& target, const char* path, std::string& err) {
  // The wait for the lease and the read share one deadline.
  const auto end = std::chrono::steady_clock::now() + kSettleDeadline;
  int rc = lease_source(src, path, end, err);
  if (rc != INI_OK) return rc;
  // Under the lease nobody is halfway through writing it; without one it must have rested.
  if (!read_settled(src.fd.get(), src.lease.held() ? nullptr : &target, end, src.text, src.stamp)) {
    err = errno == EAGAIN
              ? strprintf("Error reading file %.800s: it kept changing while it was read", path)
              : strprintf("Error reading file %.800s: %s", path, errnotext(errno));
    return INI_EREAD;
  }
  std::string why;
  if (!ini_text(src.text.data(), src.text.size(), why)) {
    err = strprintf("set_profile_string: not writing %.800s: %s", path, why.c_str());
    return INI_EREAD;
  }
  return INI_OK;
}

// One round of a rewrite: read the source, make the new text, write it; then place it unless
// the file moved on since the read. INI_OK with `placed` telling whether it was placed, or a
// failure code with err set.
int rewrite_round(safe_file& tmp, source& src, const file_stamp& expect, const char* path,
                  text_change& change, bool& placed, std::string& err) {
  placed = false;
  int rc = read_source(src, tmp.target(), path, err);
  if (rc != INI_OK) return rc;
  std::string next;
  rc = change.make(src.text, next);
  if (rc != INI_OK) {
    err.clear();
    return rc;
  }
  if (!tmp.write(next) || !tmp.sync()) return placing_failure(tmp, path, change, next, err);
  // The path must still name the text read: a person's editor writing it in place, or
  // another program replacing it, since the read would be undone by the rename.
  if (src.written_meanwhile()) return INI_OK;
  if (file_stamp::at(tmp.target().c_str()) != (src.at_path ? src.stamp : expect)) return INI_OK;
  if (!tmp.place()) return placing_failure(tmp, path, change, next, err);
  placed = true;
  placed_files::all().put(tmp.target(), file_stamp::at(tmp.target().c_str()));
  return INI_OK;
}

int rewrite(const char* path, text_change& change, std::string& err) {
  try {
    // Created first: the new file's lock serialises rewrites of the path in this process
    // from the read on; the folder lock those of other processes.
    safe_file tmp(path, 0600);
    if (!tmp.ok()) {
      err = tmp.refused() ? strprintf("set_profile_string: not writing %.800s: %s", path,
                                      tmp.reason().c_str())
                          : strprintf("set_profile_string: Error opening file %.800s: %s",
                                      tmp.temp().c_str(), tmp.reason().c_str());
      return INI_ECREATE;
    }
    folder_lock lock(tmp.target());
    if (lock.error() != 0) {
      err = strprintf("set_profile_string: could not lock the folder of %.800s: %s", path,
                      errnotext(lock.error()));
      return INI_ECREATE;
    }
    source src;
    int rc = open_source(src, tmp.target(), path, err);
    if (rc != INI_OK) return rc;
    file_stamp expect;  // what the path names once the source is no longer there
    for (int round = 0; round < kRewriteAttempts; ++round) {
      bool placed = false;
      if (round > 0 && !tmp.restart()) {
        err = strprintf("set_profile_string: Error opening file %.800s: %s", tmp.temp().c_str(),
                        tmp.reason().c_str());
        return INI_ECREATE;
      }
      rc = rewrite_round(tmp, src, expect, path, change, placed, err);
      if (rc != INI_OK) return rc;
      if (placed) {
        // Writes in place that reached the old file while it was being replaced are not in
        // the new one: go again from them.
        if (!src.written_meanwhile() && file_stamp::of_fd(src.fd.get()) == src.stamp) return INI_OK;
        src.at_path = false;
        expect = file_stamp::at(tmp.target().c_str());
      } else if (!src.at_path || !file_stamp::at(tmp.target().c_str()).same_file(src.stamp)) {
        // Replaced by another program: its file is the one to change now.
        rc = open_source(src, tmp.target(), path, err);
        if (rc != INI_OK) return rc;
      }
    }
    err = strprintf("set_profile_string: %.800s kept changing while it was rewritten", path);
    return INI_EWRITE;
  } catch (const std::bad_alloc&) {
    err.clear();
    return INI_ENOMEM;
  }
}

}  // namespace

int ini_change(const char* path, const std::string& header, int op, const char* key,
               const char* value, std::string& err) {
  one_change change(header, op, key, value);
  return rewrite(path, change, err);
}

int ini_change(const char* path, const std::string& header, const std::vector<ini_op>& ops,
               std::string& err) {
  if (ops.empty()) return INI_OK;
  many_changes change(header, ops);
  int rc = rewrite(path, change, err);
  return rc == INI_ENOKEY ? INI_OK : rc;  // only deletions of what was not there
}

bool ini_goodkey(const char* key) {
  if (!key) return false;
  // Blanks and tabs around a key are not part of it: what follows them must not begin a
  // header, a section end or a comment.
  const std::string k = trimmed(key, std::strlen(key));
  if (k.empty() || k[0] == '[' || k[0] == ';') return false;
  // As the first line of a file its start would be read as a byte-order mark, blanks before it
  // or not: the key is written without them.
  if (bom_length(k.data(), k.size()) != 0) return false;
  return std::strpbrk(key, "=\r\n") == nullptr;
}

bool ini_goodvalue(const char* value) { return !value || std::strpbrk(value, "\r\n") == nullptr; }
