// The two constants of the "{pae}" format that are this system's own choice. Every value and
// key verifier ever written depends on them: changing either makes all stored values and
// verifiers unreadable, which the pinned fixtures of the tests catch.
#pragma once

namespace pae {

// Completes a key shorter than the AES key it selects (16, 24 or 32 bytes).
const unsigned char kKeyFiller = 0x2a;

// What the key verifier in the database decrypts to (its first 7 bytes).
const char kCheckWord[] = "Pellion";
const int kCheckWordLength = 7;

// Bytes of the format itself.
const char kPrefix[] = "{pae}";
const int kPrefixLength = 5;
const unsigned char kPadByte = 0x60;
const int kHeaderBase = 60;  // header = ((L + 2) mod 16) + 60
const int kFirstBlockPlain = 14;

}  // namespace pae
