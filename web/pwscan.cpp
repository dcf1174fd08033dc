// The password-key scanner: the file read under every text encoding an editor may use, each
// reading scanned line by line for the key.
#include "web/pwscan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/owned.h"

namespace {

// A common settings file is a few hundred bytes; anything near this is not one a person
// wrote, and is judged unreadable rather than half read.
constexpr size_t kMaxFile = 16 * 1024 * 1024;

bool isbreak(uint32_t c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

// What a reader does not see before the first word of a line.
bool isspacing(uint32_t c) {
  return c == ' ' || c == '\t' || c == 0 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200B) || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// What is never drawn at all (soft hyphens, joiners, direction marks, variation selectors,
// ...): it hides nothing from a reader wherever it stands in the key, so it counts for
// nothing there.
bool isinvisible(uint32_t c) {
  return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

uint32_t fold(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// Scans one reading of the file, fed a character at a time.
class linescan {
public:
  explicit linescan(const char* key) : key_(key), keylen_(strlen(key)) {}

  void feed(uint32_t c) {
    if (found_) return;
    if (isbreak(c)) {
      end();
      state_ = start;
      matched_ = 0;
      return;
    }
    switch (state_) {
      case start:
        if (isspacing(c) || isinvisible(c)) return;
        state_ = inkey;
        [[fallthrough]];
      case inkey:
        if (isinvisible(c)) return;
        if (matched_ == keylen_) {
          found_ = c == '=' || c == ':' || isspacing(c);
          state_ = skip;
        } else if (fold(c) == fold(static_cast<unsigned char>(key_[matched_]))) {
          matched_++;
        } else {
          state_ = skip;
        }
        return;
      case skip: return;
    }
  }
  // The end of the text ends its last line.
  bool finish() {
    end();
    return found_;
  }

private:
  void end() {
    if (state_ == inkey && matched_ == keylen_) found_ = true;
  }

  enum { start, inkey, skip } state_ = start;
  const char* key_;
  size_t keylen_;
  size_t matched_ = 0;
  bool found_ = false;
};

// UTF-8, leniently: a byte that does not start a whole sequence stands for itself as a
// character no key holds.
bool scan_utf8(const unsigned char* p, size_t n, const char* key) {
  linescan scan(key);
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    uint32_t c = 0xFFFD;
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 1) {
      c = b;
    } else if (len > 1 && i + len <= n) {
      c = b & (0x7F >> len);
      for (size_t k = 1; k < len && c != 0xFFFD; k++)
        c = (p[i + k] & 0xC0) == 0x80 ? (c << 6) | (p[i + k] & 0x3F) : 0xFFFD;
      if (c == 0xFFFD) len = 1;
    } else {
      len = 1;
    }
    scan.feed(c);
    i += len;
  }
  return scan.finish();
}

// Fixed-width units of `width` bytes, in either byte order. Surrogates and
// units beyond Unicode are characters no key holds.
bool scan_units(const unsigned char* p, size_t n, size_t width, bool big, const char* key) {
  linescan scan(key);
  for (size_t i = 0; i + width <= n; i += width) {
    uint32_t c = 0;
    for (size_t k = 0; k < width; k++) {
      unsigned char b = p[i + (big ? k : width - 1 - k)];
      c = (c << 8) | b;
    }
    scan.feed(c);
  }
  return scan.finish();
}

}  // namespace

bool pwkey_intext(const char* data, size_t length, const char* key) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  if (scan_utf8(p, length, key)) return true;
  // From the first byte only: read from a later one, a text in one byte order shows the
  // other order's reading of itself less its first character, and a comment mark lost there
  // would make a key of a commented-out line.
  for (size_t width : {2, 4})
    for (bool big : {false, true})
      if (scan_units(p, length, width, big, key)) return true;
  // A file of an 8-bit code page: its no-break space or soft hyphen is no stray byte there.
  return scan_units(p, length, 1, false, key);
}

pwkey_scan pwkey_scanfile(const char* path, const char* key) {
  pwkey_scan out;
  auto fail = [&](const std::string& why) {
    out.state = pwkey_state::unreadable;
    out.why = why;
    return out;
  };
  owned_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    struct stat st;
    // Missing means nothing at all is there: a link to nowhere is something a person put.
    if (err == ENOENT && lstat(path, &st) != 0 && errno == ENOENT) return out;
    return fail(strerror(err));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return fail(strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail("it is a folder");
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > kMaxFile) return fail("it is too large");
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFile) return fail("it is too large");
  }
  if (pwkey_intext(text.data(), text.size(), key)) out.state = pwkey_state::present;
  return out;
}
