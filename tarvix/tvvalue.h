// Attribute values as text for the pages: numbers by their dictionary names, addresses, dates
// in the operator's format.
#pragma once

#include <string>

struct VALUE_PAIR;
class tarvix;

// The type a value is shown as: a combined address by its length (4: IPv4, 16: IPv6, other:
// bytes); every other type as it is.
int tv_display_type(const VALUE_PAIR* vp);
// The text of a number, address, prefix or date value: true with `text` set; false for the
// byte types, for types without a text form and for a date that cannot be shown.
bool tv_value_text(tarvix* app, const VALUE_PAIR* vp, std::string& text);
