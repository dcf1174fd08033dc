// Numbers and text: decimal, hexadecimal, radix-64 and radix-128 writers, lenient readers,
// rounding and amount splitting, bit and range tests, NUL-free byte stuffing and the ASCII
// character classes. Bytes 128 to 255 are never letters or digits here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// ---- character classes ---------------------------------------------------------------------

struct numtext_class_tables {
  unsigned char upper[256];
  unsigned char lower[256];
  unsigned char httptoken[256];
};
extern const numtext_class_tables numtext_classes;

// Only "a"-"z" and "A"-"Z" change; every other byte maps to itself.
inline char upperchar(char c) {
  return static_cast<char>(numtext_classes.upper[static_cast<unsigned char>(c)]);
}
inline char lowerchar(char c) {
  return static_cast<char>(numtext_classes.lower[static_cast<unsigned char>(c)]);
}

// 1 when the byte may stand in an HTTP token (a header name), else 0.
inline int ishttptoken(char c) { return numtext_classes.httptoken[static_cast<unsigned char>(c)]; }

// ---- number to text ------------------------------------------------------------------------
// Each writes a NUL-terminated text and returns its length. Buffers: 12 bytes for int texts,
// 21 for 64-bit texts, 13 for radix-64 texts of 64-bit values, 9 for uint2hex.

int int2str(char* buf, int value);
int long2str(char* buf, int64_t value);
int uint2str(char* buf, unsigned int value);
int ulong2str(char* buf, uint64_t value);
int uint2hex(char* buf, unsigned int value);  // upper case, no leading zeros
int int2radix64(char* buf, int value);
int long2radix64(char* buf, int64_t value);
int int2radix128(char* buf, int value);

// ---- text to number ------------------------------------------------------------------------

// Decimal value of the text when alldigits() holds for it, else 0. Values beyond the result
// type are clamped to its limits.
int str2int(const char* text);
unsigned int str2uint(const char* text);
int64_t str2int64(const char* text);

// "low-high" or a single non-zero value (blanks and TABs ignored). 0 with *low <= *high, or
// -1 with both 0.
int str2range64(const char* text, int64_t* low, int64_t* high);

// Sign, integer digits, optional separator and fraction digits; no exponent.
double str2double(const char* text, char separator = '.');

// Rounds half away from zero to the given number of decimals, with a small tolerance that
// absorbs binary representation error (1.005 rounds to 1.01).
double roundto(int decimals, double value);

// Splits amount into a first share and the rest for `count` further shares, to the cent.
void splitamount(double* first, double* rest, double amount, int count);

// Normalises a number text in place: drops "+", writes the decimal point as `separator` and
// cuts trailing fraction zeros ("12.500" -> "12.5", "12.000" -> "12").
void stripfloat(char* text, char separator);

// 1 (as a number), "true", "yes" or "on" in any case. NULL is false.
bool istrue(const char* text);

// ---- hexadecimal and byte texts ------------------------------------------------------------

// 0 to 15 for a hexadecimal digit, else 0.
int hexdigit(char c);

// Decodes hexadecimal text into bytes in place (followed by a NUL) and reports their number.
// A "0x" prefix and TAB, LF, CR, blank, "-" and ":" are allowed. With length > 0 the first
// `length` characters are checked first: invalid text gives -1 and count 0, or in lenient mode
// 0 with the text unchanged and count = length. Valid (or unchecked, length <= 0) text is then
// decoded whole, up to its NUL, skipping anything that is no hexadecimal digit.
int hexdecode(char* text, int length, bool lenient, int* count);

// Each pair of characters becomes one byte (non-hexadecimal characters count as 0); no NUL is
// written. -1 for an odd length.
int hex2str(const char* hex, void* bytes);

// New lower-case hexadecimal text of the bytes (caller frees), or NULL when memory runs out.
char* bin2hex(const void* bytes, size_t count);

// Hexadecimal text of the bytes, two digits a byte, lower case unless asked: written at out
// (2 * count characters, no NUL; gives the position after them), or as a new string.
char* hexencode(char* out, const void* bytes, size_t count, bool upper = false);
std::string hexencode(const void* bytes, size_t count, bool upper = false);

// "12 bytes", "1.500 KB", "2.000 MB" (and bit counts "kbit", "Mbit"), followed by the suffix.
// bits2str's default suffix (NULL) is "/s". The buffer must hold 48 bytes plus the suffix.
int bytes2str(char* buf, const char* suffix, double count);
int bits2str(char* buf, const char* suffix, double count);

// NUL-free form of binary data: byte b is written as b + 2, except 254 -> 0x01 0x01 and
// 255 -> 0x01 0x02. Writes while an escape and the NUL still fit in `size`; returns the length.
int bytestuff(const void* bytes, size_t count, char* buf, size_t size);

// Reverses bytestuff, reading at most `maxlen` input bytes (or up to a NUL). Writes no NUL;
// returns the number of bytes written, which never exceeds the bytes read.
int byteunstuff(const char* stuffed, void* bytes, size_t maxlen);

// ---- text tests ----------------------------------------------------------------------------

bool strblank(const char* text);     // NULL, empty, or only blanks, TABs, CR and LF
bool alldigits(const char* text);    // digits, blank, "-", "." and "_" (text not NULL)
bool onlydigits(const char* text);   // "0"-"9" only
bool isalnumstr(const char* text);   // ASCII letters and digits only
bool isprintable(const char* text);  // bytes 32 to 126 only
bool isusername(const char* text);   // "+-./@\_", digits and ASCII letters only
bool hasalpha(const char* text);     // at least one ASCII letter
// For the "only" tests above an empty text is true and NULL is false.

// ---- bits, doubles and ranges --------------------------------------------------------------

inline bool ispow2(int value) {
  unsigned int v = static_cast<unsigned int>(value);
  return v != 0 && (v & (v - 1)) == 0;
}
inline bool bitsany(unsigned int a, unsigned int b) { return (a & b) != 0; }
inline bool bitsany(unsigned int a, unsigned int b, unsigned int c) { return (a & b & c) != 0; }

// Sets every bit of mask in *word; returns the new word.
inline unsigned int bitsadd(unsigned int* word, unsigned int mask) { return *word |= mask; }
inline int bitsadd(int* word, int mask) { return *word |= mask; }

// Number of significant bits (0 for 0) of an integer taken as unsigned of its own width.
template <class T>
inline int bitlength(T value) {
  static_assert(std::is_integral<T>::value, "bitlength needs an integer");
  using U = typename std::make_unsigned<T>::type;
  U v = static_cast<U>(value);
  int n = 0;
  while (v != 0) {
    ++n;
    v = static_cast<U>(v >> 1);
  }
  return n;
}

inline bool fequal(double a, double b, double tolerance = 0.000001) {
  double d = a - b;
  return (d < 0 ? -d : d) < tolerance;
}

// Not below low and not above high, where a bound of 0 or less means none. Serves int and
// 64-bit values alike.
inline bool inrange(int64_t value, int64_t low, int64_t high) {
  return (low <= 0 || value >= low) && (high <= 0 || value <= high);
}
