// Fixed English texts for errno values, secure random bytes and random text, masking of
// sensitive values for display (and recognising a mask when a form posts it back), the CN
// of a distinguished name, and the TLS library's process-wide start and clean-up.
#pragma once

#include <cstddef>

// Constant text for an errno number, independent of the locale; "Unknown error" for
// numbers without a text.
const char* errnotext(int err);
// The calling thread's errno, and its text.
int lasterror();
const char* lasterrortext();

// Opens /dev/urandom read-only (close-on-exec). 0, or -1 with *fd set to -1.
int urandom_open(int* fd);
// Fills the buffer with count random bytes from the kernel (getrandom); a valid descriptor is
// marked close-on-exec for callers that keep one open. 0, or -1 when the bytes cannot be had.
int urandom_read(int fd, void* buf, size_t count);
// count random bytes from getrandom. 0, or -1.
int randombytes(void* buf, size_t count);

// Random text of at most 24 radix-64 characters (two random signed 64-bit numbers) into the
// buffer (size includes the NUL). The length copied, or -1 (buffer emptied) when no random
// bytes can be had. The descriptor is accepted for callers that keep /dev/urandom open;
// the bytes always come from getrandom.
int randomtext(int fd, char* buf, size_t size);

// Masking types of datamask_mask / datamask_check.
enum {
  DATAMASK_ALL = 1,       // "########"
  DATAMASK_LAST4 = 2,     // all but the last four characters become "#"
  DATAMASK_CARD = 3,      // first six and last four stay (five to ten: last four)
  DATAMASK_STARS = 4,     // "********"
};

// Writes the display form of the value into the buffer (bounded by size, NUL included).
// A NULL value gives the empty text; a blank value is copied unchanged; an unknown type
// gives the trimmed value. The value may be the buffer itself.
void datamask_mask(const char* value, int type, char* buf, size_t size);
// Trims the posted text in place; true when it has the shape of a mask of that type.
bool datamask_check(char* text, int type);

// Copies the CN value of a distinguished name ("k=v" elements separated by ",", or by "/"
// when the text begins with "/"; a value may be double-quoted) into the buffer. 1 when it
// was found and fits with its NUL, else 0.
int dn2cn(const char* dn, char* buf, size_t size);

#if WITH_TLS
// Start and release of the TLS library for the whole process. sslcleanup also releases the
// calling thread's state; nothing of the library may be used after it.
int sslinit();
void sslcleanup();
#endif
