// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104): the block transform, the streaming context and the
// one-shot helpers the RADIUS and SMTP code use.

#include "foundation/md5.h"

#include <cstring>

#include "foundation/contract.h"

namespace {

// Reads byte by byte, so p needs no alignment and the result does not depend on the host's byte
// order: 01 02 03 04 gives 0x04030201. The casts come before the shifts because a promoted int
// could overflow at << 24.
inline uint32_t load_le32(const unsigned char* p) {
  // Compilers turn this into one load on little-endian hosts.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// n must be 1 to 31, since a shift by 32 is undefined; the steps use 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Round functions in the forms that need the fewest dependent operations.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// A bitwise choice with z as selector: a 1 bit in z gives y ^ x ^ y = x, a 0 bit gives y.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Overwrites only its first state argument. The callers rotate the argument order instead of
// moving values between variables, and each step reads the word the step before it wrote, so steps
// cannot be reordered.
#define MD5_STEP(f, a, b, c, d, x, s, ac) \
  do {                                    \
    (a) += f((b), (c), (d)) + (x) + (ac); \
    (a) = rotl((a), (s)) + (b);           \
  } while (0)

// Transforms `blocks` consecutive 64-byte blocks, keeping the state in registers throughout.
// Longer than a screen: the 64 steps stay written out one a line in RFC 1321's order, so each
// can be checked against the RFC, and the compiler keeps every word of the block in a register.
void md5_blocks(uint32_t state[4], const unsigned char* p, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, p += 64) {
    const uint32_t x0 = load_le32(p), x1 = load_le32(p + 4), x2 = load_le32(p + 8),
                   x3 = load_le32(p + 12), x4 = load_le32(p + 16), x5 = load_le32(p + 20),
                   x6 = load_le32(p + 24), x7 = load_le32(p + 28), x8 = load_le32(p + 32),
                   x9 = load_le32(p + 36), x10 = load_le32(p + 40), x11 = load_le32(p + 44),
                   x12 = load_le32(p + 48), x13 = load_le32(p + 52), x14 = load_le32(p + 56),
                   x15 = load_le32(p + 60);
    // Kept for the addition after the last step, which mixes the incoming state back in; without
    // it the steps could be undone from the result.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    MD5_STEP(MD5_F, a, b, c, d, x0, 7, 0xd76aa478);
    MD5_STEP(MD5_F, d, a, b, c, x1, 12, 0xe8c7b756);
    MD5_STEP(MD5_F, c, d, a, b, x2, 17, 0x242070db);
    MD5_STEP(MD5_F, b, c, d, a, x3, 22, 0xc1bdceee);
    MD5_STEP(MD5_F, a, b, c, d, x4, 7, 0xf57c0faf);
    MD5_STEP(MD5_F, d, a, b, c, x5, 12, 0x4787c62a);
    MD5_STEP(MD5_F, c, d, a, b, x6, 17, 0xa8304613);
    MD5_STEP(MD5_F, b, c, d, a, x7, 22, 0xfd469501);
    MD5_STEP(MD5_F, a, b, c, d, x8, 7, 0x698098d8);
    MD5_STEP(MD5_F, d, a, b, c, x9, 12, 0x8b44f7af);
    MD5_STEP(MD5_F, c, d, a, b, x10, 17, 0xffff5bb1);
    MD5_STEP(MD5_F, b, c, d, a, x11, 22, 0x895cd7be);
    MD5_STEP(MD5_F, a, b, c, d, x12, 7, 0x6b901122);
    MD5_STEP(MD5_F, d, a, b, c, x13, 12, 0xfd987193);
    MD5_STEP(MD5_F, c, d, a, b, x14, 17, 0xa679438e);
    MD5_STEP(MD5_F, b, c, d, a, x15, 22, 0x49b40821);

    // This round takes the words from x1 in strides of 5 modulo 16: 1, 6, 11, 0.
    MD5_STEP(MD5_G, a, b, c, d, x1, 5, 0xf61e2562);
    MD5_STEP(MD5_G, d, a, b, c, x6, 9, 0xc040b340);
    MD5_STEP(MD5_G, c, d, a, b, x11, 14, 0x265e5a51);
    MD5_STEP(MD5_G, b, c, d, a, x0, 20, 0xe9b6c7aa);
    MD5_STEP(MD5_G, a, b, c, d, x5, 5, 0xd62f105d);
    MD5_STEP(MD5_G, d, a, b, c, x10, 9, 0x02441453);
    MD5_STEP(MD5_G, c, d, a, b, x15, 14, 0xd8a1e681);
    MD5_STEP(MD5_G, b, c, d, a, x4, 20, 0xe7d3fbc8);
    MD5_STEP(MD5_G, a, b, c, d, x9, 5, 0x21e1cde6);
    MD5_STEP(MD5_G, d, a, b, c, x14, 9, 0xc33707d6);
    MD5_STEP(MD5_G, c, d, a, b, x3, 14, 0xf4d50d87);
    MD5_STEP(MD5_G, b, c, d, a, x8, 20, 0x455a14ed);
    MD5_STEP(MD5_G, a, b, c, d, x13, 5, 0xa9e3e905);
    MD5_STEP(MD5_G, d, a, b, c, x2, 9, 0xfcefa3f8);
    MD5_STEP(MD5_G, c, d, a, b, x7, 14, 0x676f02d9);
    MD5_STEP(MD5_G, b, c, d, a, x12, 20, 0x8d2a4c8a);

    // Here the words start at x5 and advance by 3 modulo 16: 5, 8, 11, 14, 1.
    MD5_STEP(MD5_H, a, b, c, d, x5, 4, 0xfffa3942);
    MD5_STEP(MD5_H, d, a, b, c, x8, 11, 0x8771f681);
    MD5_STEP(MD5_H, c, d, a, b, x11, 16, 0x6d9d6122);
    MD5_STEP(MD5_H, b, c, d, a, x14, 23, 0xfde5380c);
    MD5_STEP(MD5_H, a, b, c, d, x1, 4, 0xa4beea44);
    MD5_STEP(MD5_H, d, a, b, c, x4, 11, 0x4bdecfa9);
    MD5_STEP(MD5_H, c, d, a, b, x7, 16, 0xf6bb4b60);
    MD5_STEP(MD5_H, b, c, d, a, x10, 23, 0xbebfbc70);
    MD5_STEP(MD5_H, a, b, c, d, x13, 4, 0x289b7ec6);
    MD5_STEP(MD5_H, d, a, b, c, x0, 11, 0xeaa127fa);
    MD5_STEP(MD5_H, c, d, a, b, x3, 16, 0xd4ef3085);
    MD5_STEP(MD5_H, b, c, d, a, x6, 23, 0x04881d05);
    MD5_STEP(MD5_H, a, b, c, d, x9, 4, 0xd9d4d039);
    MD5_STEP(MD5_H, d, a, b, c, x12, 11, 0xe6db99e5);
    MD5_STEP(MD5_H, c, d, a, b, x15, 16, 0x1fa27cf8);
    MD5_STEP(MD5_H, b, c, d, a, x2, 23, 0xc4ac5665);

    // The last round starts at x0 and advances by 7 modulo 16: 0, 7, 14, 5.
    MD5_STEP(MD5_I, a, b, c, d, x0, 6, 0xf4292244);
    MD5_STEP(MD5_I, d, a, b, c, x7, 10, 0x432aff97);
    MD5_STEP(MD5_I, c, d, a, b, x14, 15, 0xab9423a7);
    MD5_STEP(MD5_I, b, c, d, a, x5, 21, 0xfc93a039);
    MD5_STEP(MD5_I, a, b, c, d, x12, 6, 0x655b59c3);
    MD5_STEP(MD5_I, d, a, b, c, x3, 10, 0x8f0ccc92);
    MD5_STEP(MD5_I, c, d, a, b, x10, 15, 0xffeff47d);
    MD5_STEP(MD5_I, b, c, d, a, x1, 21, 0x85845dd1);
    MD5_STEP(MD5_I, a, b, c, d, x8, 6, 0x6fa87e4f);
    MD5_STEP(MD5_I, d, a, b, c, x15, 10, 0xfe2ce6e0);
    MD5_STEP(MD5_I, c, d, a, b, x6, 15, 0xa3014314);
    MD5_STEP(MD5_I, b, c, d, a, x13, 21, 0x4e0811a1);
    MD5_STEP(MD5_I, a, b, c, d, x4, 6, 0xf7537e82);
    MD5_STEP(MD5_I, d, a, b, c, x11, 10, 0xbd3af235);
    MD5_STEP(MD5_I, c, d, a, b, x2, 15, 0x2ad7d2bb);
    MD5_STEP(MD5_I, b, c, d, a, x9, 21, 0xeb86d391);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

void md5_transform(uint32_t state[4], const unsigned char block[64]) {
  md5_blocks(state, block, 1);
}

// Writes each word low byte first, so 0x67452301 becomes 01 23 45 67. length counts bytes and must
// be a multiple of 4, because whole words are written: 5 would write 8 bytes.
void md5_encode(unsigned char* output, const uint32_t* input, unsigned int length) {
  for (unsigned int i = 0, j = 0; j < length; i++, j += 4) {
    output[j] = static_cast<unsigned char>(input[i]);
    output[j + 1] = static_cast<unsigned char>(input[i] >> 8);
    output[j + 2] = static_cast<unsigned char>(input[i] >> 16);
    output[j + 3] = static_cast<unsigned char>(input[i] >> 24);
  }
}

// Must run before the first update, and again before a context is reused after md5_final, which
// zeroes it. The buffer needs no clearing, as a zero count marks it empty.
void md5_init(md5_context* context) {
  CONTRACT(context != nullptr);
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void md5_update(md5_context* context, const void* input, unsigned int length) {
  CONTRACT(context != nullptr);
  CONTRACT(input != nullptr || length == 0);
  if (length == 0) return;
  const unsigned char* in = static_cast<const unsigned char*>(input);

  // count is the message length in bits, low half first, so the byte position in the buffer
  // follows from it: after 70 bytes it is 560, and 560 >> 3 & 0x3F is 6.
  unsigned int index = (context->count[0] >> 3) & 0x3F;
  const uint32_t bits_low = static_cast<uint32_t>(length) << 3;
  context->count[0] += bits_low;
  // An unsigned sum smaller than what was added has wrapped, so a carry goes to the high half. The
  // three bits lost in length << 3 are added next: 0x20000000 bytes add 0 to the low half and 1 to
  // the high one.
  if (context->count[0] < bits_low) context->count[1]++;
  context->count[1] += static_cast<uint32_t>(length) >> 29;

  const unsigned int room = 64 - index;
  if (index != 0) {
    // When length equals room the block is full and is transformed at once, so the buffer never
    // keeps 64 bytes between calls. With index 60 and 10 bytes, 4 complete the block and 6 start
    // the next one.
    if (length < room) {
      std::memcpy(context->buffer + index, in, length);
      return;
    }
    std::memcpy(context->buffer + index, in, room);
    md5_blocks(context->state, context->buffer, 1);
    in += room;
    length -= room;
  }
  // Whole blocks are transformed straight from the caller's bytes.
  const size_t blocks = length / 64;
  if (blocks) md5_blocks(context->state, in, blocks);
  const unsigned int rest = length % 64;
  // The buffer is empty by now, so the tail goes to its start, where the next call's index expects
  // it.
  if (rest) std::memcpy(context->buffer, in + blocks * 64, rest);
}

void md5_final(unsigned char digest[16], md5_context* context) {
  CONTRACT(digest != nullptr && context != nullptr);
  static const unsigned char padding[64] = {0x80};
  unsigned char bits[8];
  // The length must be saved before padding, because the md5_update calls below add to count.
  md5_encode(bits, context->count, 8);

  const unsigned int index = (context->count[0] >> 3) & 0x3f;
  // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. At least one byte is always
  // added: index 3 needs 53, 55 needs 1, and 56 needs 64, which spills into another block.
  const unsigned int pad_length = (index < 56) ? (56 - index) : (120 - index);
  md5_update(context, padding, pad_length);
  // These 8 bytes complete a block, so the state is final and nothing stays pending when the
  // digest is encoded.
  md5_update(context, bits, 8);

  md5_encode(digest, context->state, 16);
  // The buffer still holds message bytes and must not outlive the digest.
  volatile unsigned char* wipe = reinterpret_cast<volatile unsigned char*>(context);
  // The volatile writes keep the compiler from dropping stores to a context that is not read
  // again.
  for (size_t i = 0; i < sizeof(*context); i++) wipe[i] = 0;
}

void md5(unsigned char digest[16], const void* input, int length) {
  // A negative length would turn into a huge unsigned one in the cast below.
  CONTRACT(length >= 0);
  md5_context context;
  md5_init(&context);
  md5_update(&context, input, static_cast<unsigned int>(length));
  md5_final(digest, &context);
}

void hmac_md5(const void* text, int text_length, const void* key, int key_length,
              unsigned char digest[16]) {
  CONTRACT(text_length >= 0 && key_length >= 0);
  CONTRACT(key != nullptr || key_length == 0);
  unsigned char short_key[16];
  const unsigned char* k = static_cast<const unsigned char*>(key);
  // The pads hold 64 bytes, so a longer key is replaced by its 16-byte digest; a key of exactly 64
  // bytes is used as it is.
  if (key_length > 64) {
    md5(short_key, key, key_length);
    k = short_key;
    key_length = 16;
  }

  unsigned char k_ipad[64] = {};
  unsigned char k_opad[64] = {};
  // The pads start zeroed, which extends a short key with zeros. The test skips memcpy for an
  // empty key, whose pointer may be null.
  if (key_length > 0) {
    std::memcpy(k_ipad, k, static_cast<size_t>(key_length));
    std::memcpy(k_opad, k, static_cast<size_t>(key_length));
  }
  for (int i = 0; i < 64; i++) {
    k_ipad[i] ^= 0x36;
    k_opad[i] ^= 0x5c;
  }

  md5_context context;
  md5_init(&context);
  md5_update(&context, k_ipad, 64);
  md5_update(&context, text, static_cast<unsigned int>(text_length));
  // digest holds the inner hash for now and is the input of the outer one below.
  md5_final(digest, &context);

  // md5_final has wiped the context, so the outer hash needs a fresh start.
  md5_init(&context);
  md5_update(&context, k_opad, 64);
  md5_update(&context, digest, 16);
  md5_final(digest, &context);
}
