// Fixed English texts for errno values, masking of sensitive values for display (and
// recognising a mask when a form posts it back), and the CN of a distinguished name.
// Random bytes and text live in random.h, the TLS library's start-up in tlsinit.h.
#pragma once

#include <cstddef>

// Constant text for an errno number, independent of the locale; "Unknown error" for
// numbers without a text.
const char* errnotext(int err);
// The calling thread's errno, and its text.
int lasterror();
const char* lasterrortext();

// Masking types of datamask_mask / datamask_check.
enum {
  DATAMASK_ALL = 1,    // "########"
  DATAMASK_LAST4 = 2,  // all but the last four characters become "#"
  DATAMASK_CARD = 3,   // first six and last four stay (five to ten: last four)
  DATAMASK_STARS = 4,  // "********"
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
