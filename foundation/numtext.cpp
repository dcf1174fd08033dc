// Number writers and lenient readers (decimal, hexadecimal, radix 64 and 128), rounding, bit and
// range tests, NUL-free byte stuffing and the ASCII character classes.

#include "foundation/numtext.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/contract.h"

namespace {

// Plain ASCII comparisons, independent of the locale and usable at compile time. A negative value,
// such as a high byte in a signed char, is in neither class.
constexpr bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

constexpr numtext_class_tables make_class_tables() {
  numtext_class_tables t{};
  for (int c = 0; c < 256; ++c) {
    t.upper[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    t.lower[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // Tokens come from the visible ASCII range, so blanks, control characters and bytes from 127
    // up are out before the separators are removed.
    bool token = c >= 33 && c <= 126;
    for (const char* sep = "(),/:;<=>?@[\\]"; *sep; ++sep)
      if (c == *sep) token = false;
    t.httptoken[c] = token ? 1 : 0;
  }
  return t;
}

// digit[v] is the character for value v, and size grows as the alphabet is filled, so the order of
// the appends defines the number format. Moving a character changes the meaning of texts already
// written.
struct radix_alphabet {
  char digit[128];
  int size;
};

// Digits take values 0 to 9, then lower and upper case alternate: a is 10, A is 11, b is 12, up to
// Z at 61. This is not the order of Base64.
constexpr radix_alphabet make_radix64() {
  radix_alphabet a{};
  for (char c = '0'; c <= '9'; ++c) a.digit[a.size++] = c;
  for (char c = 'a'; c <= 'z'; ++c) {
    a.digit[a.size++] = c;
    a.digit[a.size++] = static_cast<char>(c - 32);
  }
  a.digit[a.size++] = '-';
  a.digit[a.size++] = '_';
  return a;
}

// The punctuation fills values 0 to 15, so "!" is zero and a is 16, and the decimal digits come
// late: "0" has the value 112.
constexpr radix_alphabet make_radix128() {
  radix_alphabet a{};
  for (const char* p = "!@#$%^&*()-_=+<>"; *p; ++p) a.digit[a.size++] = *p;
  for (char c = 'a'; c <= 'z'; ++c) {
    a.digit[a.size++] = c;
    a.digit[a.size++] = static_cast<char>(c - 32);
  }
  for (const char* p = "[{]};'|\\"; *p; ++p) a.digit[a.size++] = *p;
  a.digit[a.size++] = '\t';
  // 0xDE is left out of the high bytes.
  for (int b = 0xC0; b <= 0xE3; ++b)
    if (b != 0xDE) a.digit[a.size++] = static_cast<char>(b);
  for (char c = '0'; c <= '9'; ++c) a.digit[a.size++] = c;
  for (const char* p = "~`?"; *p; ++p) a.digit[a.size++] = *p;
  for (int b = 0xE4; b <= 0xE6; ++b) a.digit[a.size++] = static_cast<char>(b);
  return a;
}

constexpr radix_alphabet kRadix64 = make_radix64();
constexpr radix_alphabet kRadix128 = make_radix128();
// Adding or losing a character in a builder stops the build here, before write_radix could index a
// missing digit.
static_assert(kRadix64.size == 64, "radix-64 alphabet");
static_assert(kRadix128.size == 128, "radix-128 alphabet");

const char kDecimal[] = "0123456789";
const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

// Writes the magnitude in the given radix, most significant digit first.
int write_radix(char* buf, bool negative, uint64_t magnitude, const char* digits, unsigned base) {
  // Remainders come out lowest digit first, hence the reversal. The smallest base used here is 10,
  // where a 64-bit value needs 20 digits, so 64 places are ample.
  char reversed[64];
  int n = 0;
  // The body runs at least once, so zero gives one digit and not an empty text.
  do {
    reversed[n++] = digits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  int len = 0;
  if (negative) buf[len++] = '-';
  while (n > 0) buf[len++] = reversed[--n];
  // The returned length leaves out the terminator, and the caller's buffer needs room for it. The
  // longest decimal result, for the lowest int64_t, takes 20 characters plus the NUL.
  buf[len] = '\0';
  return len;
}

// |value| without overflow for the most negative value.
uint64_t magnitude(int64_t value) {
  // Negating the lowest value as a signed number is undefined. Unsigned subtraction wraps instead:
  // it converts to 2^63, and 0 - 2^63 is again 2^63.
  return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Empty text passes, because no character fails the test; callers that need content must check for
// it separately. Bytes are read as unsigned so that high ones do not turn negative.
bool all_of(const char* text, bool (*ok)(unsigned char)) {
  if (text == nullptr) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (!ok(*p)) return false;
  return true;
}

// Leaves *v alone when the character is not a hexadecimal digit; hexdigit depends on this for its
// result of 0.
bool hex_value(char c, int* v) {
  if (c >= '0' && c <= '9')
    *v = c - '0';
  else if (c >= 'a' && c <= 'f')
    *v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    *v = c - 'A' + 10;
  else
    return false;
  return true;
}

bool is_hex_filler(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == ':';
}

// The remaining count is tested first so that p[1] is not read beyond the range being examined.
bool is_hex_prefix(const char* p, size_t remaining) {
  return remaining >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
}

bool equals_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (lowerchar(*a) != lowerchar(*b)) return false;
  // The loop stops when either text ends, so this is true only when both did; a mere prefix does
  // not count as equal.
  return *a == *b;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes it visible to
// other source files. The initializer is a constant expression, so the tables are filled before
// any start-up code runs.
extern const numtext_class_tables numtext_classes = make_class_tables();

// ---- number to text ------------------------------------------------------------------------

int int2str(char* buf, int value) {
  return write_radix(buf, value < 0, magnitude(value), kDecimal, 10);
}
int long2str(char* buf, int64_t value) {
  return write_radix(buf, value < 0, magnitude(value), kDecimal, 10);
}
int uint2str(char* buf, unsigned int value) { return write_radix(buf, false, value, kDecimal, 10); }
int ulong2str(char* buf, uint64_t value) { return write_radix(buf, false, value, kDecimal, 10); }
int uint2hex(char* buf, unsigned int value) {
  return write_radix(buf, false, value, kHexUpper, 16);
}

int int2radix64(char* buf, int value) {
  // 300 is 4 * 64 + 44, which gives the digits "4" and "r".
  return write_radix(buf, value < 0, magnitude(value), kRadix64.digit, 64);
}
int long2radix64(char* buf, int64_t value) {
  return write_radix(buf, value < 0, magnitude(value), kRadix64.digit, 64);
}
int int2radix128(char* buf, int value) {
  // The same 300 is 2 * 128 + 44 here, and the alphabet turns 2 and 44 into "#o".
  return write_radix(buf, value < 0, magnitude(value), kRadix128.digit, 128);
}

// ---- text to number ------------------------------------------------------------------------

int str2int(const char* text) {
  CONTRACT(text != nullptr);
  // The screen also lets blanks, "-", "." and "_" through, and strtoll then reads the leading
  // number: "12.7" gives 12 and "1-2" gives 1. One letter, plus sign or tab anywhere makes the
  // result 0.
  if (!alldigits(text)) return 0;
  long long v = strtoll(text, nullptr, 10);
  // strtoll itself stops at the long long limits, so even far larger texts end up clamped here.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

unsigned int str2uint(const char* text) {
  CONTRACT(text != nullptr);
  if (!alldigits(text)) return 0;
  // A 32-bit unsigned read: "-N" wraps to 2^32 - N, anything too large stays at the maximum.
  const char* p = text;
  while (*p == ' ') ++p;
  bool negative = *p == '-';
  if (negative) ++p;
  if (!is_digit(*p)) return 0;
  // The sign is removed beforehand because strtoull would negate in 64 bits. "-2" would then look
  // too large and give the maximum instead of 4294967294.
  unsigned long long m = strtoull(p, nullptr, 10);
  if (m > UINT_MAX) return UINT_MAX;
  unsigned int v = static_cast<unsigned int>(m);
  return negative ? 0u - v : v;
}

int64_t str2int64(const char* text) {
  CONTRACT(text != nullptr);
  if (!alldigits(text)) return 0;
  // On overflow strtoll returns the nearest int64_t limit, so no further clamping is needed.
  return static_cast<int64_t>(strtoll(text, nullptr, 10));
}

int str2range64(const char* text, int64_t* low, int64_t* high) {
  CONTRACT(low != nullptr && high != nullptr);
  *low = *high = 0;
  if (text == nullptr) return -1;
  // Work on a bounded copy: the caller's text may be a literal.
  char copy[128];
  // Blanks are dropped wherever they stand, so "1 000 - 2 000" reads as 1000 to 2000. The limit
  // counts source characters, blanks included, which leaves room for the terminator.
  size_t n = 0;
  for (const char* p = text; *p && p - text < 127; ++p)
    if (*p != ' ' && *p != '\t') copy[n++] = *p;
  copy[n] = '\0';

  int64_t lo, hi;
  // The first dash splits the text and an empty side reads as 0, so "-5" means 0 to 5. In "1--5"
  // the second dash belongs to the right side, which becomes negative and is refused.
  if (char* dash = strchr(copy, '-')) {
    *dash = '\0';
    lo = str2int64(copy);
    hi = str2int64(dash + 1);
    if (lo < 0 || hi < 0) return -1;
  } else {
    lo = hi = str2int64(copy);
    // Unreadable text also reads as 0, so a lone 0 cannot be told from an error and is refused.
    // "0-0" is still accepted.
    if (lo == 0) return -1;
  }
  if (lo > hi) {
    int64_t t = lo;
    lo = hi;
    hi = t;
  }
  *low = lo;
  *high = hi;
  return 0;
}

double str2double(const char* text, char separator) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // The digits accumulate as one number (exact up to 2^53) and are scaled once at the end.
  double digits = 0;
  for (; is_digit(*p); ++p) digits = digits * 10 + (*p - '0');
  int fraction = 0;
  // Without the test for a NUL separator, the end of the text would match it and the loop would
  // step past the terminator.
  if (*p == separator && separator != '\0') {
    // Fraction digits beyond 18 significant ones lie below a double's precision; taking them
    // would only overflow the digits and the scale into infinity and give NaN.
    for (++p; is_digit(*p); ++p) {
      // Skipped digits are not counted in fraction either, so the scale still fits the digits that
      // were taken.
      if (digits >= 1e18) continue;
      digits = digits * 10 + (*p - '0');
      ++fraction;
    }
  }
  // "12,5" with a comma separator collects 125 and one fraction digit, giving 125 / 10 = 12.5.
  double v = fraction ? digits / std::pow(10.0, fraction) : digits;
  return negative ? -v : v;
}

double roundto(int decimals, double value) {
  double scale = std::pow(10.0, decimals);
  double m = std::fabs(value * scale);
  double whole = std::floor(m);
  // The threshold sits just under a half because decimal halves often fall slightly short in
  // binary: 1.005 * 100 is about 100.49999999999999 and should still give 1.01. Working on the
  // magnitude rounds negative halves away from zero too.
  if (m - whole > 0.499999999) whole += 1;
  return (value < 0 ? -whole : whole) / scale;
}

void splitamount(double* first, double* rest, double amount, int count) {
  CONTRACT(first != nullptr && rest != nullptr);
  // With no further parts to divide among, the whole amount goes to the first, unrounded.
  if (count <= 0) {
    *first = amount;
    *rest = 0;
    return;
  }
  // In double: count + 1 would overflow int for the largest count.
  double share = amount / (static_cast<double>(count) + 1);
  *first = roundto(2, share);
  *rest = roundto(2, count * share);
  // Makes up a cent lost when both parts round down: 10.008 with count 1 gives 5.00 and 5.00, so
  // the rest becomes 5.01.
  if (*first + *rest < amount - 0.001) *rest += 0.01;
}

// Works in place in two passes: the first drops plus signs, the second finds where the fraction
// can be cut. With a comma separator "+1.500" becomes "1,5" and "2.00" becomes "2".
void stripfloat(char* text, char separator) {
  CONTRACT(text != nullptr);
  char* w = text;
  for (const char* r = text; *r; ++r)
    if (*r != '+') *w++ = *r;
  *w = '\0';

  char* point = nullptr;         // the first "." or separator
  char* last_nonzero = nullptr;  // last non-zero digit after it
  for (char* p = text; *p; ++p) {
    char c = *p;
    bool stop;
    if (c == '.' || c == separator) {
      stop = point != nullptr;
      if (!stop) point = p;
    } else if (is_digit(c)) {
      stop = false;
      if (point && c != '0') last_nonzero = p;
    } else {
      // A minus sign is allowed only as the first character left after the plus signs are gone.
      stop = !(c == '-' && p == text);
    }
    if (stop) {
      // A malformed number keeps its digits; the point only takes the separator's form once
      // a significant fraction digit has been seen.
      if (last_nonzero) *point = separator;
      return;
    }
  }
  // Without a point the zeros are part of the integer, so "100" stays as it is.
  if (point == nullptr) return;
  if (last_nonzero) {
    *point = separator;
    last_nonzero[1] = '\0';
  } else {
    *point = '\0';
  }
}

bool istrue(const char* text) {
  // str2int has a contract against null, so this test must come first. A text that reads as 1,
  // such as "01", is true as well as the words below.
  if (text == nullptr) return false;
  if (str2int(text) == 1) return true;
  return equals_nocase(text, "true") || equals_nocase(text, "yes") || equals_nocase(text, "on");
}

// ---- hexadecimal and byte texts ------------------------------------------------------------

int hexdigit(char c) {
  int v = 0;
  hex_value(c, &v);
  return v;
}

// Checks first and changes nothing until the check has passed. Bad input is either an error or,
// when lenient, a success that leaves the text alone and reports length as the count. "0x1A:2b"
// decodes to the bytes 1A 2B with count 2. Decoded bytes may include zeros, so callers need the
// count, not strlen. A length of zero or less skips the check.
int hexdecode(char* text, int length, bool lenient, int* count) {
  CONTRACT(text != nullptr);
  if (length > 0) {
    size_t limit = static_cast<size_t>(length);
    bool valid = true;
    bool prefix_seen = false;
    size_t digits = 0;
    for (size_t i = 0; i < limit && valid; ++i) {
      int v;
      if (!prefix_seen && digits == 0 && is_hex_prefix(text + i, limit - i)) {
        prefix_seen = true;
        ++i;
      } else if (hex_value(text[i], &v)) {
        ++digits;
      } else if (!is_hex_filler(text[i])) {
        // NUL is neither a digit nor a filler, so a text shorter than length ends the loop here
        // and is not read past its end.
        valid = false;
      }
    }
    if (!valid || digits % 2 != 0) {
      if (lenient) {
        if (count) *count = length;
        return 0;
      }
      if (count) *count = 0;
      return -1;
    }
  }
  // The check covers the first `length` characters; the decoding always takes the whole text.
  // Bytes are written behind the reading position, so decoding in place is safe.
  size_t limit = strlen(text);
  size_t w = 0;
  // Holds the first half of a byte until its partner arrives; -1 means none is waiting. A half
  // left over at the end is dropped.
  int high = -1;
  for (size_t i = 0; i < limit; ++i) {
    int v;
    if (w == 0 && high < 0 && is_hex_prefix(text + i, limit - i)) {
      ++i;
    } else if (hex_value(text[i], &v)) {
      if (high < 0) {
        high = v;
      } else {
        text[w++] = static_cast<char>(high << 4 | v);
        high = -1;
      }
    }
  }
  text[w] = '\0';
  if (count) *count = static_cast<int>(w);
  return 0;
}

int hex2str(const char* hex, void* bytes) {
  CONTRACT(hex != nullptr && bytes != nullptr);
  size_t len = strlen(hex);
  // Only the length is checked. Characters outside the hexadecimal set count as 0 through
  // hexdigit, and the output, half as long as the text, gets no terminator.
  if (len % 2 != 0) return -1;
  unsigned char* out = static_cast<unsigned char*>(bytes);
  for (size_t i = 0; i < len; i += 2)
    *out++ = static_cast<unsigned char>(hexdigit(hex[i]) << 4 | hexdigit(hex[i + 1]));
  return 0;
}

char* bin2hex(const void* bytes, size_t count) {
  // Keeps count * 2 + 1 from wrapping around to a small allocation. The result comes from malloc,
  // so the caller releases it with free.
  if (count > (SIZE_MAX - 1) / 2) return nullptr;
  char* text = static_cast<char*>(malloc(count * 2 + 1));
  if (text == nullptr) return nullptr;
  *hexencode(text, bytes, count) = '\0';
  return text;
}

// Writes exactly two characters per byte and no terminator. The returned end position lets a
// caller append more text or, as bin2hex does, place the NUL.
char* hexencode(char* out, const void* bytes, size_t count, bool upper) {
  CONTRACT(out != nullptr && (bytes != nullptr || count == 0));
  const char* digits = upper ? kHexUpper : kHexLower;
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    *out++ = digits[in[i] >> 4];
    *out++ = digits[in[i] & 15];
  }
  return out;
}

std::string hexencode(const void* bytes, size_t count, bool upper) {
  std::string text(2 * count, '\0');
  if (count > 0) hexencode(&text[0], bytes, count, upper);
  return text;
}

namespace {
int size_text(char* buf, const char* suffix, double count, const char* units[3]) {
  CONTRACT(buf != nullptr);
  // The buffer contract is 48 bytes plus the suffix; counts too large to print there are cut
  // rather than written past it.
  size_t size = 48 + strlen(suffix);
  int n;
  // The steps are powers of 1000, not 1024, so 1536 prints as "1.536 KB". Negative counts land in
  // this first branch whatever their size.
  if (count < 1000)
    n = snprintf(buf, size, "%.0f %s%s", count, units[0], suffix);
  else if (count < 1000000)
    n = snprintf(buf, size, "%0.3f %s%s", count / 1000, units[1], suffix);
  else
    n = snprintf(buf, size, "%0.3f %s%s", count / 1000000, units[2], suffix);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  // snprintf returns the length the full text would have had; when it was cut, the length actually
  // stored is size - 1.
  return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}
}  // namespace

int bytes2str(char* buf, const char* suffix, double count) {
  const char* units[3] = {"bytes", "KB", "MB"};
  return size_text(buf, suffix ? suffix : "", count, units);
}

int bits2str(char* buf, const char* suffix, double count) {
  const char* units[3] = {"bit", "kbit", "Mbit"};
  // A null suffix means a rate here, "/s", whereas bytes2str adds nothing; an empty string
  // suppresses it.
  return size_text(buf, suffix ? suffix : "/s", count, units);
}

int bytestuff(const void* bytes, size_t count, char* buf, size_t size) {
  CONTRACT(buf != nullptr);
  if (size == 0) return 0;
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  size_t w = 0;
  // Room for an escape pair and the terminator is required even when the next byte needs one
  // place, so the last place may stay unused. Input that does not fit is left out, and the return
  // value is the stuffed length.
  for (size_t i = 0; i < count && w + 3 <= size; ++i) {
    unsigned char b = in[i];
    // Adding 2 maps 0 to 253 onto 2 to 255, which frees 0 for the terminator and 1 for the escape.
    // 254 and 255 have no room left there and become 1,1 and 1,2.
    if (b >= 254) {
      buf[w++] = 1;
      buf[w++] = static_cast<char>(b - 253);
    } else {
      buf[w++] = static_cast<char>(b + 2);
    }
  }
  buf[w] = '\0';
  return static_cast<int>(w);
}

// Reverses bytestuff. maxlen limits the stuffed characters read; as each output byte uses up at
// least one of them, it bounds the output as well. No terminator is added.
int byteunstuff(const char* stuffed, void* bytes, size_t maxlen) {
  CONTRACT(stuffed != nullptr && bytes != nullptr);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(stuffed);
  unsigned char* out = static_cast<unsigned char*>(bytes);
  size_t w = 0;
  size_t i = 0;
  while (i < maxlen && in[i] != 0) {
    if (in[i] == 1) {
      if (i + 1 >= maxlen || in[i + 1] == 0) break;  // escape cut off at the end
      if (in[i + 1] == 1 || in[i + 1] == 2) {
        out[w++] = static_cast<unsigned char>(253 + in[i + 1]);
        i += 2;
      } else {
        ++i;  // a stray escape is dropped; the byte after it reads normally
      }
    } else {
      // 0 and 1 were handled above, so the value is at least 2 and the subtraction cannot wrap.
      out[w++] = static_cast<unsigned char>(in[i] - 2);
      ++i;
    }
  }
  return static_cast<int>(w);
}

// ---- text tests ----------------------------------------------------------------------------

bool strblank(const char* text) {
  // Null counts as blank, whereas the class tests built on all_of answer false for it.
  if (text == nullptr) return true;
  for (; *text; ++text)
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
  return true;
}

bool alldigits(const char* text) {
  // all_of would quietly answer false for null; the contract treats it as a caller error instead.
  CONTRACT(text != nullptr);
  return all_of(text, [](unsigned char c) {
    return is_digit(c) || c == ' ' || c == '-' || c == '.' || c == '_';
  });
}

bool onlydigits(const char* text) {
  return all_of(text, [](unsigned char c) { return is_digit(c); });
}

bool isalnumstr(const char* text) {
  return all_of(text, [](unsigned char c) { return is_digit(c) || is_letter(c); });
}

bool isprintable(const char* text) {
  return all_of(text, [](unsigned char c) { return c >= 32 && c <= 126; });
}

bool isusername(const char* text) {
  return all_of(text, [](unsigned char c) {
    // strchr also matches the string's own terminator, so a zero character has to be excluded
    // explicitly.
    return is_digit(c) || is_letter(c) || (c != '\0' && strchr("+-./@\\_", c) != nullptr);
  });
}

bool hasalpha(const char* text) {
  if (text == nullptr) return false;
  for (; *text; ++text)
    if (is_letter(static_cast<unsigned char>(*text))) return true;
  return false;
}
