// MD5 message digest (RFC 1321) and keyed HMAC-MD5 (RFC 2104).
// The RADIUS client engine builds authenticators, hides passwords and signs
// Message-Authenticator attributes with these; the SMTP client answers CRAM-MD5.
#pragma once

#include <cstdint>

// Same layout as the RFC 1321 reference context.
struct md5_context {
  uint32_t state[4];         // A, B, C, D
  uint32_t count[2];         // number of message bits, low word first (modulo 2^64)
  unsigned char buffer[64];  // input not yet transformed
};

void md5_init(md5_context* context);
void md5_update(md5_context* context, const void* input, unsigned int length);
// Writes the 16-byte digest and wipes the context; md5_init it again before reuse.
void md5_final(unsigned char digest[16], md5_context* context);

// One-shot digest of `length` bytes.
void md5(unsigned char digest[16], const void* input, int length);

// HMAC-MD5; keys longer than 64 bytes are replaced by their MD5 digest.
void hmac_md5(const void* text, int text_length, const void* key, int key_length,
              unsigned char digest[16]);

// The block transform: mixes one 64-byte block into the state.
void md5_transform(uint32_t state[4], const unsigned char block[64]);
// Words to bytes, least significant byte first; `length` counts output bytes (a multiple of 4).
void md5_encode(unsigned char* output, const uint32_t* input, unsigned int length);
