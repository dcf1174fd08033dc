#include "foundation/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/owned.h"
#include "foundation/safewrite.h"

namespace {

std::string textf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string textf(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

inline char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// ASCII case-insensitive "line begins with prefix"; lines may hold NUL bytes.
bool prefixci(const char* s, size_t len, const char* p, size_t plen) {
  if (len < plen) return false;
  for (size_t i = 0; i < plen; ++i)
    if (fold(s[i]) != fold(p[i])) return false;
  return true;
}

bool is_key_line(const char* s, size_t len, const char* key, size_t klen) {
  return len > klen && s[klen] == '=' && prefixci(s, len, key, klen);
}

// The section ends at a line that begins with "[" or with one blank and "[". A "[" further
// inside a line (a value such as "ldap://[::1]") does not end it.
bool section_end(const char* s, size_t len) {
  return (len >= 1 && s[0] == '[') || (len >= 2 && s[0] == ' ' && s[1] == '[');
}

// The parts of a rewritten text whose failure to write has a message of its own.
struct edit_layout {
  size_t header_begin = SIZE_MAX, header_end = SIZE_MAX;    // set: copy of the section header
  size_t keyline_begin = SIZE_MAX, keyline_end = SIZE_MAX;  // the new key line
  size_t append_begin = SIZE_MAX;                           // appended header and key line
};

// What an editor may have put around the lines: a UTF-8 byte-order mark before the first
// one, and CR LF line ends. Neither is part of a header, key or value, and a rewrite keeps
// both.
const char kBom[] = "\xEF\xBB\xBF";
size_t bom_length(const char* text, size_t len) {
  return len >= 3 && std::memcmp(text, kBom, 3) == 0 ? 3 : 0;
}
// The line end of the file's first line; a file without one gets a line feed.
const char* line_end_of(const std::string& text) {
  size_t nl = text.find('\n');
  return nl != std::string::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}
// The length of a line without its line end (line feed, and a carriage return before it).
size_t content_length(const char* s, size_t len) {
  if (len > 0 && s[len - 1] == '\n') len--;
  if (len > 0 && s[len - 1] == '\r') len--;
  return len;
}

// The section without a name ("[]") also holds the lines before the first header: a file
// written by hand often has its keys there with no header at all.
bool unnamed(const std::string& header) { return header == "[]"; }

// Whether the lines before the first section end hold anything but blanks and comments.
bool leading_keys(const std::string& in, size_t pos) {
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    size_t len = (nl == std::string::npos ? in.size() : nl + 1) - pos;
    const char* s = in.data() + pos;
    pos += len;
    if (section_end(s, len)) return false;
    if (s[0] == ';') continue;
    for (size_t i = 0; i < content_length(s, len); ++i)
      if (s[i] != ' ' && s[i] != '\t') return true;
  }
  return false;
}

bool has_header(const std::string& in, size_t pos, const std::string& header) {
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    size_t len = (nl == std::string::npos ? in.size() : nl + 1) - pos;
    if (prefixci(in.data() + pos, len, header.data(), header.size())) return true;
    pos += len;
  }
  return false;
}

void key_line(std::string& out, const char* key, size_t klen, const char* value, const char* eol,
              edit_layout& lay) {
  lay.keyline_begin = out.size();
  out.append(key, klen).append(1, '=').append(value).append(eol);
  lay.keyline_end = out.size();
}

int edit(const std::string& in, const std::string& header, int op, const char* key,
         const char* value, std::string& out, edit_layout& lay) {
  const size_t klen = std::strlen(key);
  const size_t bom = bom_length(in.data(), in.size());
  const char* eol = line_end_of(in);
  out.clear();
  out.reserve(in.size() + (op == INI_SET ? header.size() + klen + std::strlen(value) + 6 : 0));
  out.append(in, 0, bom);
  // The lines before any header are inside the unnamed section; they are its first part.
  const bool lead = unnamed(header) && leading_keys(in, bom);
  bool found = false, insection = unnamed(header), dropped = false;
  if (op == INI_SET && lead && !has_header(in, bom, header)) {
    found = true;  // keys before any header and no "[]": the key goes first
    key_line(out, key, klen, value, eol, lay);
  }
  const char* base = in.data();
  size_t pos = bom;
  while (pos < in.size()) {
    const char* s = base + pos;
    const void* nl = std::memchr(s, '\n', in.size() - pos);
    size_t len = nl ? size_t(static_cast<const char*>(nl) - s) + 1 : in.size() - pos;
    pos += len;
    if (op == INI_SET) {
      if (!found && prefixci(s, len, header.data(), header.size())) {
        found = insection = true;
        lay.header_begin = out.size();
        out.append(s, len);
        if (s[len - 1] != '\n') out += eol;
        lay.header_end = out.size();
        key_line(out, key, klen, value, eol, lay);
        continue;
      }
      if (insection) {
        if (is_key_line(s, len, key, klen)) continue;
        if (section_end(s, len)) insection = false;
      }
    } else {
      if (prefixci(s, len, header.data(), header.size())) {
        found = insection = true;
        out.append(s, len);
        continue;
      }
      if (insection) {
        if (!dropped && is_key_line(s, len, key, klen)) {
          dropped = true;
          continue;
        }
        if (section_end(s, len)) insection = false;
      }
    }
    out.append(s, len);
  }
  if (op == INI_SET) {
    if (!found) {
      lay.append_begin = out.size();
      if (out.size() > bom && out.back() != '\n') out += eol;
      out.append(header).append(eol);
      key_line(out, key, klen, value, eol, lay);
    }
    return INI_OK;
  }
  if (dropped) return INI_OK;
  return found || lead ? INI_ENOKEY : INI_ENOSECTION;
}

// The message for a write that failed after `done` bytes of the new text.
std::string write_failure(int op, const edit_layout& lay, const std::string& text,
                          const std::string& header, size_t done, const std::string& tmp) {
  const size_t total = text.size();
  size_t at = done < total ? done : (total ? total - 1 : 0);
  const char* what;
  if (op == INI_SET) {
    if (at >= lay.append_begin)
      what = "set_profile_string: writing new line + subkey failed: %.800s";
    else if (at >= lay.keyline_begin && at < lay.keyline_end)
      what = "set_profile_string: writing new line failed: %.800s";
    else if (at >= lay.header_begin && at < lay.header_end)
      what = "set_profile_string: writing old failed: %.800s";
    else
      what = "set_profile_string: writing line failed: %.800s";
  } else {
    // A delete copies every header line of the section, each one a line of its own in the
    // new text.
    const size_t nl = at ? text.rfind('\n', at - 1) : std::string::npos;
    const size_t line = nl == std::string::npos ? 0 : nl + 1;
    if (prefixci(text.data() + line, total - line, header.data(), header.size()))
      what = "delete_profile_string: writing old failed: %.800s";
    else
      what = "delete_profile_string: writing new line failed: %.800s";
  }
  return textf(what, tmp.c_str());
}

// Reads the whole file; false with errno on a read error.
bool read_all(int fd, off_t hint, std::string& out) {
  out.clear();
  out.reserve(hint > 0 ? size_t(hint) + 1 : 4096);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

FILE* ini_open(const char* path, const char* mode, bool retry) {
  const bool read_only = (mode[0] == 'r' || mode[0] == 'R') && mode[1] == '\0';
  if (!read_only) {
    std::string m = std::string(mode) + "e";
    return std::fopen(path, m.c_str());
  }
  FILE* f = std::fopen(path, "re");
  if (f || !retry) return f;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if ((f = std::fopen(path, "re"))) return f;
  }
  // Only a file that is really missing is created; one that exists but cannot be opened
  // keeps its contents.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return std::fopen(path, "re");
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
             std::string& value, std::string& err);

}  // namespace

int ini_rewind(ini_reader& r, const char* path) {
  if (r.f) {
    if (r.stamp.present && file_stamp::at(path) == r.stamp) {
      std::rewind(r.f);
      return 0;
    }
    r.reset();
  }
  FILE* f = ini_open(path, "r", false);
  if (!f) return -1;
  r.adopt(f);
  return 0;
}

int ini_get(ini_reader& r, const char* path, const std::string& header, const char* key,
            std::string& value, std::string& err) {
  // Pages read a dozen keys each: the file is read again only when it changed.
  if (unchanged(r, path)) return ini_find(r.text.data(), size_t(r.held), header, key, value, err);
  if (ini_rewind(r, path) != 0) {
    err = textf("Error opening file %.800s.", path);
    return INI_ENOMEM;
  }
  // The whole file in one go: a line of any length is one line, and scanning memory is
  // far cheaper than reading line by line.
  std::string& text = r.text;
  const int fd = fileno(r.f);
  size_t have = 0;
  r.held = -1;
  for (;;) {
    try {
      if (text.size() < have + 65536)
        text.resize(std::max(have + 65536, size_t(std::max<off_t>(r.stamp.size, 0)) + 4096));
    } catch (const std::bad_alloc&) {
      err.clear();
      return INI_ENOMEM;
    }
    ssize_t n = ::pread(fd, &text[have], text.size() - have, off_t(have));
    if (n > 0) {
      have += size_t(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      err = textf("Error reading file %.800s.", path);
      return INI_EREAD;
    }
  }
  r.held = ssize_t(have);
  return ini_find(text.data(), have, header, key, value, err);
}

namespace {

int ini_find(const char* text, size_t have, const std::string& header, const char* key,
             std::string& value, std::string& err) {
  const char* p = text + bom_length(text, have);
  const char* const end = text + have;
  const size_t klen = std::strlen(key);
  // The unnamed section: the lines before any header, then those under the first "[]".
  bool insection = unnamed(header), leading = insection;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* s = p;
    size_t len = content_length(s, nl ? size_t(nl - p) + 1 : size_t(end - p));
    p = nl ? nl + 1 : end;
    if (len == 0 || s[0] == ';') continue;
    const bool isheader = s[0] == '[' && prefixci(s, len, header.data(), header.size());
    if (!insection) {
      insection = isheader;
      continue;
    }
    if (section_end(s, len)) {
      if (!leading) return INI_ENOKEY;
      leading = false;
      insection = isheader;
      continue;
    }
    if (is_key_line(s, len, key, klen)) {
      try {
        value.assign(s + klen + 1, len - klen - 1);
      } catch (const std::bad_alloc&) {
        err.clear();
        return INI_ENOMEM;
      }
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
  virtual std::string write_failure(const std::string& out, size_t done,
                                    const std::string& tmp) = 0;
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
  std::string write_failure(const std::string& out, size_t done, const std::string& tmp) override {
    return ::write_failure(op, lay, out, header, done, tmp);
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
  std::string write_failure(const std::string&, size_t, const std::string& tmp) override {
    return textf("set_profile_string: writing line failed: %.800s", tmp.c_str());
  }
};

int rewrite(const char* path, text_change& change, std::string& err) {
  try {
    // Created first: the new file's lock serialises rewrites of the path in this process
    // from the read on.
    safe_file tmp(path, 0600);
    if (!tmp.ok()) {
      err = textf("set_profile_string: Error opening file %.800s", tmp.temp().c_str());
      return INI_ECREATE;
    }

    // Read the file as it is now at its path: another process may have replaced it since
    // this process last looked.
    owned_fd in(::open(path, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
      err = textf("set_profile_string: ini_rewind failed: %.800s", path);
      return INI_ECREATE;
    }
    struct stat st;
    std::string text;
    bool ok = ::fstat(in.get(), &st) == 0 && read_all(in.get(), st.st_size, text);
    in.reset();
    if (!ok) {
      err = textf("Error reading file %.800s", path);
      return INI_EREAD;
    }

    std::string next;
    int rc = change.make(text, next);
    if (rc != INI_OK) {
      err.clear();
      return rc;
    }
    std::string().swap(text);

    if (!tmp.write(next) || !tmp.place()) {
      switch (tmp.stage()) {
        case safe_stage::place:
          err = textf(
              "change_profile_string: failed to rename new file %.800s to old file %.800s, "
              "successfully rolled back to old file",
              tmp.temp().c_str(), path);
          return INI_ERENAME;
        case safe_stage::folder:
          // The new file is in place; only its lasting through a power cut is in doubt.
          err = textf("change_profile_string: could not sync the folder of %.800s", path);
          return INI_EWRITE;
        default: err = change.write_failure(next, tmp.written(), tmp.temp()); return INI_EWRITE;
      }
    }
    return INI_OK;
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
  // " [" too: the reader takes a line that begins so for the end of the section.
  if (!key || !*key || key[0] == '[' || key[0] == ';') return false;
  if (key[0] == ' ' && key[1] == '[') return false;
  // As the first line of a file its start would be read as a byte-order mark.
  if (bom_length(key, std::strlen(key)) != 0) return false;
  return std::strpbrk(key, "=\r\n") == nullptr;
}

bool ini_goodvalue(const char* value) { return !value || std::strpbrk(value, "\r\n") == nullptr; }
